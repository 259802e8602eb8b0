#pragma once

#include "app/GLObject.h"
#include "render/deferred/DeferredMath.h"
#include "render/deferred/IDeferredLighting.h"

#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>

// The four lighting class passes of the deferred renderer (object, water object, sky, water sky): each shades the
// pixel records of its class by indirect dispatch and writes the multisampled lit colour. They read the G-buffer,
// the tile light lists, the sun cascades and local shadow maps, the half-size scattering results (upsampled here)
// and the atmosphere tables; the frame binds the camera (0), atmosphere (1, 2), pre-exposure (3), global settings (7),
// light table (8) and instances (7, count at 15), local shadow maps (13) and water bodies (12) beforehand.
class CDeferredLighting : public IDeferredLighting
{
public:
    enum EProgram
    {
        ObjectProgram,
        WaterObjectProgram,
        SkyProgram,
        WaterSkyProgram,
        ProgramCount
    };

    // Visual-mode bits the passes read.
    static constexpr uint32_t kSensorModeMask = deferred::kVisualSensorModeMask;
    static constexpr uint32_t kAtmosphereOff = 1u << 5;
    static constexpr uint32_t kNoSkyLighting = 1u << 6;
    static constexpr uint32_t kShadowsOff = deferred::kVisualShadowsOff;
    static constexpr uint32_t kLightsHidden = 1u << 13;
    static constexpr uint32_t kWaterOff = 1u << 20;
    static constexpr uint32_t kPlainColor = 1u << 28;

    // Weights of the 3 x 3 scattering upsample: set (x & 1) + 2 (y & 1) of a pixel, neighbour n in row order from
    // (-1, -1); w = exp(-0.5 |offset - sub-position|^2) with sub-positions (+-0.25, +-0.25).
    static std::array<float, 36> upsampleWeights();
    // Water optical table: per row red, green and blue absorption and green scattering (1/m).
    static const std::array<std::array<float, 4>, 10>& waterScatteringCoefficients();
    // Thermal weight of a sensor mode (low three bits of the visual mode): 1.0 for 1, 0.3 for 2, else 0.
    static float thermoFactorFor(uint32_t visualMode);
    // Shared headers of the lighting programs, in order (after the bindless header).
    static QStringList shaderHeaders(bool water);

    bool initialize(CDeferredRenderer& renderer) override;
    void resize(CDeferredRenderer& renderer) override;
    void render(CDeferredRenderer& renderer, uint32_t visualMode, bool night) override;
    void releaseGL() override;

    bool isReady() const override;
    GLuint program(EProgram p) const { return m_programs[size_t(p)]; }
    // Plain-colour switch of the scene (visual-mode bit 28 turns it on as well).
    void setPlainColor(bool on) { m_plainColor = on; }

    // On the bindless substitute the passes read the atmosphere tables through samplers at their slots' units
    // (TableSlotUnits.h); off, through the bindless functions (to compare the two). Takes effect at initialize().
    void setTableSlotSamplers(bool on) { m_useTableSlots = on; }
    // A frame whose tile light lists are all empty (CDeferredRenderer::lightListsEmpty) or whose lights are hidden
    // adds no local light: its passes run programs built without the light loop (NO_LOCAL_LIGHTS), once they have
    // come, which a software rasteriser runs much faster. Off, every frame runs the full programs (to compare the
    // two). Takes effect at initialize().
    void setNoLightPrograms(bool on) { m_useNoLightPrograms = on; }
    // The program a pass runs in a frame without local lights (0 while it has not come, and for the sky pass).
    GLuint noLightProgram(EProgram p) const { return m_noLightPrograms[size_t(p)]; }

private:
    bool buildPrograms(CDeferredRenderer& renderer);

    std::array<GLProgram, ProgramCount> m_programs;
    std::array<GLProgram, ProgramCount> m_noLightPrograms; // NO_LOCAL_LIGHTS; none for the sky pass
    // Expires with this object: programs still coming then are dropped.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_useTableSlots = true;
    bool m_useNoLightPrograms = true;
    bool m_tableSlots = false; // the programs are built with ATMO_SLOT_SAMPLERS
    bool m_plainColor = false;
};
