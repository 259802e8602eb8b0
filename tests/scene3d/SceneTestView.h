// What the 3D scene's tests share: the test's GL context as the scene's view, and small product sizes.
#pragma once

#include "GLTestFixture.h"
#include "StubViewer.h"

#include "app/IContextProvider.h"
#include "net/SSharedCameraState.h"
#include "scene3d/CGeoScene3D_2.h"

#include <QWriteLocker>
#include <QtGlobal>

// The whole atmosphere precomputation takes minutes on a software rasteriser: every test program of the scene
// asks for the reduced one before any scene is made.
inline const bool kSceneTestReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");

// The test's context as the scene's view.
class StubSceneView : public StubViewer, public IContextProvider
{};

// A GL test with the substitutes loaded, a shared camera state whose camera is 64 x 64 and the test's view.
class SceneGLTest : public GLTest
{
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        loadSubstitutes();
        QWriteLocker lock(&state.lock);
        state.camera.resize(64, 64);
    }

    SSharedCameraState state;
    StubSceneView view;
};

// Scene sizes small enough for a software rasteriser.
inline SSceneSizes smallSceneSizes(int tileSlots, int dropPoints, int cloudSlots = 4)
{
    SSceneSizes sizes;
    sizes.tileSlots = tileSlots;
    sizes.dropPoints = dropPoints;
    sizes.cloudSlots = cloudSlots;
    sizes.rainSlots = 2;
    return sizes;
}
