// The scene's object effects: the effect renderer's life next to the object renderer's and the object light maps a
// finished tile asks for. The frame's effect passes are in CSceneFrameObjects.cpp.
#include "scene3d/CGeoScene3D_2.h"

#include "app/GLCurrent.h"
#include "net/VisualClock.h"
#include "render/effects/CEffectRenderer.h"
#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/PreparedTileData.h"
#include "terrain/maps/CSurfaceContentPasses.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSet>

#include <cstring>

void CGeoScene3D_2::initEffects()
{
    CEffectRenderer::SParameters sizes;
    sizes.emitterSlots = m_sizes.emitterSlots;
    sizes.lightMapSize = m_sizes.lightMapSize;
    m_renderers.effects = std::make_unique<CEffectRenderer>(&m_host.globalSettings(), sizes);
    if (!m_renderers.effects->initialize(visualClockSeconds()))
        qWarning() << "scene: the effect renderer could not start; effects are not drawn";
    makeCurrent();
    // The tile light maps stamp the object light maps' footprints.
    CEffectRenderer* effects = m_renderers.effects.get();
    const GlobalVisualSettings* settings = &m_host.globalSettings();
    m_renderers.surfacePasses->setLightMapSource([effects, settings] {
        CSurfaceContentPasses::SLightMapInputs in;
        if (effects->lightMaps().isReady())
            in.footprints = effects->lightMaps().array();
        in.intensityFactor = settings->lightmapIntensityFactor;
        return in;
    });
    // Each footprint's light brings its distribution texture, when it has one.
    effects->lightMaps().setLightPreparation([](int light) {
        const quint64 handle = resourceTables().readLightEntry(light).distributionHandle;
        if (handle != 0)
            makeTextureHandlesResident(QVector<quint64>{handle});
    });
}

void CGeoScene3D_2::updateTileLightMaps(PreparedTileData* data)
{
    if (!data || !m_renderers.effects || data->vectorTile.field8.isEmpty())
        return;
    // The vector tile's light-map requests: (slot, object type id) pairs.
    QVector<QPair<quint16, quint16>> requests;
    requests.reserve(data->vectorTile.field8.size());
    for (const auto& r : data->vectorTile.field8)
        requests.append({quint16(r.first), quint16(r.second)});
    CObjectLightMaps& maps = m_renderers.effects->lightMaps();
    maps.setIntensityFactor(m_host.globalSettings().artificialLightIntensityFactor);
    maps.updateLightMaps(
        requests, [](quint16 type) { return resourceTables().readTileResourceEntry(type).parts; },
        [this] {
            makeCurrent();
            bindLightBuffer();
            bindless::bindSlots();
        });
}

void CGeoScene3D_2::releaseEffects()
{
    if (!m_renderers.effects)
        return;
    makeCurrent();
    m_renderers.surfacePasses->setLightMapSource({});
    m_renderers.effects->releaseGL();
}
