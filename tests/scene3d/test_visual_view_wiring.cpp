// The 3D view's wiring: every connection fits the view's own viewer and scene classes, a host with the request
// signal feeds the controller, and a connection that cannot be made is reported by name.

#include "net/CVisualController.h"
#include "net/SSharedCameraState.h"
#include "net/VisualViewWiring.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

namespace
{

class Host : public QObject
{
    Q_OBJECT
signals:
    void map3dRequest(QByteArray block);
};

} // namespace

TEST(VisualViewWiring, EveryConnectionFitsTheViewersAndTheScenesClasses)
{
    EXPECT_EQ(checkVisualViewClasses(CViewer3D::staticMetaObject, CGeoScene3D_2::staticMetaObject), QStringList());
}

TEST(VisualViewWiring, AHostFeedsTheControllerAndMissingMethodsAreReported)
{
    registerVisualTypes();
    SSharedCameraState state;
    CVisualController controller(QSize(320, 256), &state, QStringLiteral("."), false);
    Host host;
    QObject bare; // neither the viewer's signals nor the scene's slots
    QThread thread;

    SVisualViewParts parts;
    parts.host = &host;
    parts.viewer = &bare;
    parts.controller = &controller;
    parts.scene = &bare;
    const QStringList failed = connectVisualView(parts);
    // Every viewer and scene connection fails, each named; the host's is made.
    EXPECT_EQ(failed.size(), checkVisualViewClasses(QObject::staticMetaObject, QObject::staticMetaObject).size());
    EXPECT_TRUE(failed.contains(QStringLiteral("CVisualController::timeChanged(SVisualTime) -> "
                                               "QObject::onTimeChanged(SVisualTime)")));
    EXPECT_TRUE(failed.contains(QStringLiteral("QObject::mouseWheelChanged(uint,int) -> "
                                               "CVisualController::onChangeMouseWheel(uint,int)")));
    for (const QString& f : failed)
        EXPECT_FALSE(f.contains(QStringLiteral("map3dRequest"))) << f.toStdString();

    QSignalSpy time(&controller, &CVisualController::timeChanged);
    const SVisualTime t;
    QByteArray block;
    {
        QDataStream out(&block, QIODevice::WriteOnly);
        out << qint32(1002);
        out.writeRawData(reinterpret_cast<const char*>(&t), 10);
    }
    emit host.map3dRequest(block);
    EXPECT_EQ(time.count(), 1);

    // A host without the request signal is left out without a report.
    QObject plainHost;
    parts.host = &plainHost;
    parts.viewer = nullptr;
    parts.scene = nullptr;
    parts.controllerThread = &thread;
    EXPECT_EQ(connectVisualView(parts), QStringList());
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "test_visual_view_wiring.moc"
