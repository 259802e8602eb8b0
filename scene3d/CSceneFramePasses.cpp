// The 3D frame as its passes: each pass of the frame's rules (FramePassPlan.h) gets its function here, with what it
// needs to be ready and the inputs it fills for the passes after it. CSceneFrame::drawFrame sets the renderers' frame
// slots and the inputs known before the passes, and CFramePassRunner runs the passes whose rules hold, in order.
#include "scene3d/CSceneFrame.h"
#include "scene3d/CSceneHostState.h"
#include "scene3d/CSceneRenderers.h"

#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "render/clouds/CAerialScattering.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/deferred/DeferredMath.h"
#include "render/effects/CEffectRenderer.h"
#include "render/objects/CObjectRenderer.h"
#include "scene3d/core/CFramePassRunner.h"
#include "scene3d/core/FramePassPlan.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/water/CWaterRenderer.h"

#include <algorithm>
#include <functional>

// Builds the frame's passes as lambdas, so nothing draws while this method runs: each lambda looks
// up its renderer when it is called. The shared readiness tests and wrappers come first, then the
// passes group by group. Passes hand counts on through m_frameInputs, as SmokeAndParticles does
// with the emitter count that ParticleFields reads. Passes using the forest or effect renderer are
// wrapped so that programs still pending after a run reach m_frameReport.notReady. An assertion at
// the end checks that the registration is complete.
void CSceneFrame::registerPasses()
{
    using P = EFramePass;
    using I = EFrameInput;
    using D = CDeferredRenderer;
    CFramePassRunner& r = m_framePasses;
    // The lambdas capture this reference by reference and run after the method has returned. That
    // works because it names a member of the frame; a local copy of the inputs would be gone by
    // then.
    SFramePassInputs& in = m_frameInputs;

    // Called at registration to fix the pass, it returns the test that is evaluated later. The
    // test uses the deferred renderer without a null check, so that renderer must exist by the
    // time a test runs.
    const auto deferredReady = [this](D::EPass pass) {
        return [this, pass] { return m_renderers.deferred->passReady(pass); };
    };
    // Passes guarded by this test may use objectRenderer without checking it again, as
    // ObjectPreparation and GatherObjects do.
    const auto objectsReady = [this] {
        return m_renderers.objectRenderer && m_renderers.objectRenderer->isInitialized();
    };
    // A renderer that links a program with its first use asks the program preparation for it: its passes are left
    // out while one is on its way, and a pass that asked for one as it ran drew without it, so the frame counts it as
    // left out as well (withProgramsOf).
    const auto effectsComing = [this] { return m_renderers.effects && m_renderers.effects->programsComing(); };
    // The effect passes also need an initialised object renderer: with effects present but no
    // object renderer, the test is false.
    const auto effectsReady = [this, effectsComing] {
        return m_renderers.effects && m_renderers.objectRenderer && m_renderers.objectRenderer->isInitialized()
               && !effectsComing();
    };
    // The functions are taken and captured by value, since the wrapper outlives the temporaries
    // passed in. coming() has to be asked after run(), because the run itself may request a
    // program. It asks the renderer as a whole, so a pending program that belongs to another pass
    // of that renderer also gets this pass listed.
    const auto withProgramsOf = [this](P pass, std::function<bool()> coming, std::function<void()> run) {
        return [this, pass, coming, run] {
            run();
            if (coming())
                m_frameReport.notReady.push_back(pass);
        };
    };
    using B = CBuildingRenderer;
    // Readiness is asked per program group, so bridges can draw while the programs of the
    // buildings or their shadows are still missing.
    const auto buildingPass = [this](B::EPassPrograms programs) {
        return [this, programs] {
            return m_renderers.buildings && m_renderers.buildings->isInitialized()
                   && m_renderers.buildings->passProgramsReady(programs);
        };
    };
    // Without a building renderer this is false, meaning nothing is on its way, so a missing
    // renderer does not hold back the lidar depth maps that use this test.
    const auto cubesComing = [this] {
        return m_renderers.buildings && m_renderers.buildings->passProgramsComing(B::CubePrograms);
    };
    const auto forestComing = [this] { return m_renderers.forest && m_renderers.forest->programsComing(); };
    const auto forestReady = [this, forestComing] {
        return m_renderers.forest && m_renderers.forest->isInitialized() && !forestComing();
    };
    // Weaker than buildingPass: the gathering passes that use it ask only for an initialised
    // renderer, not for any program group.
    const auto buildingsReady = [this] { return m_renderers.buildings && m_renderers.buildings->isInitialized(); };
    const auto lidarReady = [this] { return bool(m_renderers.lidar); };
    // Passes that read the atmosphere's tables wait for its first table set (made on its own thread): until then
    // the frame has no sky and no lit surface, and nothing reads tables that are not there.
    const auto withAtmosphere = [this](CFramePassRunner::Readiness ready) -> CFramePassRunner::Readiness {
        // An empty readiness means that the tables are the only condition. It has to be tested
        // before the call, because calling an empty std::function throws. While the tables are
        // missing, the inner test is not evaluated at all.
        return [this, ready] { return atmosphereTablesReady() && (!ready || ready()); };
    };

    // preparation
    r.add(P::CloudInstances, [this, &in] {
        updateCloudInstances();
        // Read after updateCloudInstances, so that a count changed by the update is the one handed
        // on.
        in.cloudLayerCount = m_cloudLayerCount;
        in.fill(I::CloudLayers);
    });
    r.add(P::CameraBlock, [this, &in] {
        cameraBlockStep();
        in.night = m_frameState.night;
        in.fill(I::Night);
    });
    r.add(P::TileBlock, [this, &in] {
        fillTileBlock(m_drawQueue.tiles, m_drawQueue.objectTiles, m_drawQueue.furtherTiles);
        // Visible tiles beyond the first further record have no record of their own and are not
        // counted. With 120 queued tiles, m_firstFurtherTileRecord at 100 and m_tileRecordCount at
        // 130, this gives 100 visible and 30 further tiles. Both counts are held at zero or above,
        // so a record count of 90 would give 0 further tiles instead of -10. fillTileBlock runs
        // first because these members describe the block.
        in.visibleTiles = std::max(0, std::min(int(m_drawQueue.tiles.size()), m_firstFurtherTileRecord));
        in.furtherTiles = std::max(0, m_tileRecordCount - m_firstFurtherTileRecord);
        in.waterVisible = m_waterVisible;
        in.fill(I::VisibleTiles);
        in.fill(I::FurtherTiles);
        in.fill(I::WaterVisible);
    });
    r.add(P::ObjectPreparation,
          [this, &in] {
              prepareObjectsStep();
              in.preparedObjects = m_renderers.objectRenderer->frameObjects().size();
              in.fill(I::Objects);
          },
          objectsReady);
    r.add(P::Preexposure, [this] { m_renderers.deferred->runPreexposure(m_gl.preexposureBuffer); },
          withAtmosphere(
              [this] { return m_gl.preexposureBuffer.isValid() && m_renderers.deferred->passReady(D::PassPreexposure); }));

    // compute and culling
    r.add(P::WaterSimulation, [this] { simulateWaterStep(); }, [this] { return m_renderers.water->isInitialized(); });
    r.add(P::UpdateTracks, [this] { updateTracksStep(); });
    r.add(P::BuildGrass, withProgramsOf(P::BuildGrass, forestComing, [this] { buildGrassStep(); }), forestReady);
    r.add(P::GatherForestTiles,
          withProgramsOf(P::GatherForestTiles, forestComing, [this] { gatherForestTilesStep(); }), forestReady);
    r.add(P::GenerateTrees, withProgramsOf(P::GenerateTrees, forestComing, [this] { generateTreesStep(); }),
          forestReady);
    r.add(P::GatherBuildings, [this] { gatherBuildingsStep(); }, buildingsReady);
    r.add(P::GatherBridges, [this] { gatherBridgesStep(); }, buildingsReady);
    r.add(P::GatherObjects,
          [this, &in] {
              gatherObjectsStep();
              // The counts are read only once gatherObjectsStep has run. When objectsReady keeps
              // this pass out, none of the three inputs below is filled by it.
              const CObjectRenderer::SFrameCounts& counts = m_renderers.objectRenderer->frameCounts();
              in.hasObjects = counts.candidates > 0;
              in.lightCount = counts.lightNodes;
              in.powerLineNodes = counts.powerLineNodes;
              in.fill(I::ObjectRecords);
              in.fill(I::LightCount);
              in.fill(I::PowerLineNodes);
          },
          objectsReady);

    // G-buffer
    r.add(P::GBufferTarget, [this] { gbufferTargetStep(); });
    // Bridges and buildings share one drawing function. The flag and the program group must agree:
    // true goes with BridgePrograms, false with GeometryPrograms.
    r.add(P::Bridges, [this] { drawBuildingGeometry(true); }, buildingPass(B::BridgePrograms));
    r.add(P::Buildings, [this] { drawBuildingGeometry(false); }, buildingPass(B::GeometryPrograms));
    // The flag picks the branch in drawForestGeometry: false draws the imposters, true binds the
    // model buffer and draws the trees with wind and the previous frame time.
    r.add(P::ForestImposters,
          withProgramsOf(P::ForestImposters, forestComing, [this] { drawForestGeometry(false); }), forestReady);
    r.add(P::Trees, withProgramsOf(P::Trees, forestComing, [this] { drawForestGeometry(true); }), forestReady);
    r.add(P::Terrain, [this] { drawTerrainStep(); }, [this] { return m_gl.terrainProgram.isValid(); });
    r.add(P::Grass, withProgramsOf(P::Grass, forestComing, [this] { drawGrassStep(); }), forestReady);
    r.add(P::Objects, [this] { drawObjectsStep(); }, objectsReady);
    r.add(P::ObjectEffects,
          withProgramsOf(P::ObjectEffects, effectsComing,
                         [this, &in] {
                             drawObjectEffects();
                             // Read after the drawing call. The input is filled even if programs
                             // turn out to be pending, because the wrapper only adds its report
                             // after this function has finished.
                             in.afterburners = m_renderers.effects->afterburnerCount();
                             in.fill(I::Afterburners);
                         }),
          effectsReady);
    r.add(P::PowerLines, withProgramsOf(P::PowerLines, effectsComing, [this] { drawPowerLinesStep(); }),
          effectsReady);
    r.add(P::LightImposters, withProgramsOf(P::LightImposters, effectsComing, [this] { drawLightImpostersStep(); }),
          effectsReady);
    // With no stars there is nothing to draw, so a missing program does not make the pass unready:
    // a count of 0 passes with an invalid program, a count of 5000 does not.
    r.add(P::Stars, [this] { drawStarsStep(); }, [this] { return m_gl.starCount == 0 || m_gl.starProgram.isValid(); });
    r.add(P::Moon, [this] { drawMoonStep(); },
          [this] { return m_gl.moonProgram.isValid() && viewerOf(m_provider) != nullptr; });
    r.add(P::WaterTarget, [this] { waterTargetStep(); });
    // Drawing asks for more than the simulation above: besides an initialised renderer it needs a
    // surface program, where 0 is OpenGL's name for no program.
    r.add(P::WaterSurface, [this] { drawWaterStep(); },
          [this] { return m_renderers.water->isInitialized() && m_renderers.water->surfaceProgram() != 0; });

    // depth analysis
    r.add(P::DepthReduction, [this] { m_renderers.deferred->reduceDepth(); }, deferredReady(D::PassDepthReduction));
    r.add(P::Classification, [this] { m_renderers.deferred->classifyPixels(); }, deferredReady(D::PassClassification));

    // sun shadows, lights and effects
    const auto shadowsReady = [this] { return m_renderers.deferred->shadows().isReady(); };
    r.add(
        P::ShadowPartitions,
        [this] {
            m_renderers.deferred->reduceShadowPartitions(m_frameState.useLiSPSM);
            // Binding comes last, so that the caster target is still bound when the pass ends and
            // the caster passes start drawing.
            m_renderers.deferred->bindShadowCasterTarget();
        },
        shadowsReady);
    // The casters draw into the target the partitions pass binds: they wait for its programs too.
    const auto castersReady = [shadowsReady](const std::function<bool()>& ready) {
        return [shadowsReady, ready] { return shadowsReady() && ready(); };
    };
    r.add(
        P::TerrainShadows, [this] { drawTerrainShadowStep(); },
        castersReady([this] { return m_gl.terrainShadowProgram.isValid() && viewerOf(m_provider) != nullptr; }));
    r.add(
        P::BuildingShadows, [this] { drawBuildingShadows(); }, castersReady(buildingPass(B::ShadowPrograms)));
    r.add(
        P::ForestShadows, withProgramsOf(P::ForestShadows, forestComing, [this] { drawForestShadows(); }),
        castersReady(forestReady));
    r.add(
        P::ObjectShadowCasters, [this] { drawObjectShadowCasters(); }, castersReady(objectsReady));
    r.add(
        P::ShadowResolve, [this] { m_renderers.deferred->resolveShadowCascades(); }, shadowsReady);
    // No cascade of an earlier frame may be looked up in a frame without sun shadows.
    r.add(P::ShadowClear, [this] { m_renderers.deferred->shadows().clear(); });
    r.add(P::LightCulling, [this] { cullLightsStep(); },
          [this, objectsReady] { return objectsReady() && m_renderers.deferred->passReady(D::PassLightCulling); });
    r.add(P::SmokeAndParticles,
          withProgramsOf(P::SmokeAndParticles, effectsComing,
                         [this, &in] {
                             // The drawing function returns the emitter count, which has to be
                             // stored before the input is marked as filled.
                             in.emitterCount = drawSmokeAndParticles();
                             in.fill(I::Emitters);
                         }),
          effectsReady);
    // The count is read through the reference when the pass runs, not at registration, so it is
    // the value SmokeAndParticles stored for the frame.
    r.add(P::ParticleFields, [this, &in] { cullParticleFieldsStep(in.emitterCount); },
          deferredReady(D::PassParticleFieldCulling));
    r.add(
        P::LocalShadows, [this] { drawObjectLocalShadows(); },
        [objectsReady, shadowsReady] { return objectsReady() && shadowsReady(); });

    // clouds and scattering
    r.add(P::VolumetricClouds, [this] { renderVolumetricClouds(); }, withAtmosphere({}));
    r.add(P::CloudLayers, [this] { renderCloudLayers(); }, withAtmosphere({}));
    // The result goes to m_frameEffects and not to the frame inputs. Both the tables and the
    // effect renderer must be ready, and the tables are asked first.
    r.add(P::VolumetricLights,
          withProgramsOf(P::VolumetricLights, effectsComing,
                         [this] { m_frameEffects.volumetricLights = drawVolumetricLightHalos(); }),
          withAtmosphere(effectsReady));
    r.add(P::Scattering, [this] { dispatchScattering(); },
          withAtmosphere([this] { return m_renderers.aerialScattering->isInitialized(); }));
    // These maps depend on the building renderer's cube programs, so those are checked before the
    // run and again after it. Lidar itself only has to exist.
    r.add(P::LidarDepthMaps, withProgramsOf(P::LidarDepthMaps, cubesComing, [this] { renderLidarDepthMaps(); }),
          [lidarReady, cubesComing] { return lidarReady() && !cubesComing(); });

    // lighting and transparent effects
    r.add(P::Lighting, [this] { lightingStep(); }, withAtmosphere(deferredReady(D::PassLighting)));
    // As with the stars, zero rain points count as ready, so dry weather does not wait for the
    // precipitation program.
    r.add(P::Precipitation, [this] { drawPrecipitationStep(); },
          withAtmosphere([this] { return m_rainPointCount == 0 || m_gl.precipitationProgram.isValid(); }));
    r.add(P::Afterburners, withProgramsOf(P::Afterburners, effectsComing, [this] { drawAfterburnersStep(); }),
          effectsReady);

    // resolve and post-processing
    r.add(
        P::TemporalResolve, [this] { m_renderers.deferred->resolveTemporal(); }, deferredReady(D::PassTemporalResolve));
    r.add(
        P::DepthOfField,
        [this] { m_renderers.deferred->renderDepthOfField(m_host.depthOfFieldA(), m_host.depthOfFieldB()); },
        [this] { return m_renderers.deferred->postEffects().depthOfFieldReady(); });
    r.add(
        P::Bloom,
        [this] {
            // The bloom shows only with the sun below the horizon: with it clearly above, the passes would add nothing.
            const auto* block = reinterpret_cast<const SCameraBlock*>(m_cameraBlock.data(m_frameSlot));
            // A null block passes false and keeps bloomFactorIsZero from reading through the
            // pointer. The block is that of the current frame slot, so the sun direction belongs
            // to the frame being drawn.
            m_renderers.deferred->renderBloom(block
                                              && deferred::bloomFactorIsZero(block->sunDirection, block->earthCenter));
        },
        [this] { return m_renderers.deferred->postEffects().bloomReady(); });
    r.add(
        P::ScreenEffect, [this] { m_renderers.deferred->renderSignalNoise(m_host.screenValue()); },
        [this] { return m_renderers.deferred->postEffects().noiseReady(); });
    r.add(P::DepthCopy, [this] { m_renderers.deferred->copyOverlayDepth(); }, deferredReady(D::PassDepthCopy));
    r.add(P::PostProcessing,
          [this, &in] {
              // Only the bits inside the presentation mask are compared, so other visual flags do
              // not affect the choice. The output must be bound before drawPostProcess draws into
              // it.
              const bool depthCopied = (in.visualFlags & FrameModeBits::kPresentationMask) == 7;
              m_renderers.deferred->bindOutput(depthCopied);
              m_renderers.deferred->drawPostProcess(m_host.postProcessingFlag(),
                                                    m_host.globalSettings().tonemappingAlgorithm);
          },
          withAtmosphere(deferredReady(D::PassPostProcess)));
    r.add(P::SwapHistory, [this] { m_renderers.deferred->swapHistory(); });

    // 3D overlays
    r.add(P::Tracks, [this] { drawTracksStep(); });
    r.add(P::SymbolVolumes, [this] { drawSymbolVolumesStep(); });
    r.add(P::SymbolAreasAndLines, [this] { drawSymbolAreasAndLinesStep(); });
    r.add(P::SymbolGraphics, [this] { drawSymbolGraphics(); });
    r.add(P::LidarOverlays, [this] { renderLidarOverlays(); }, lidarReady);
    // Catches a pass that was added to the enumeration but not registered here. Q_ASSERT does
    // nothing in builds that define QT_NO_DEBUG, so the check only helps in debug builds.
    Q_ASSERT(r.isComplete());
}
