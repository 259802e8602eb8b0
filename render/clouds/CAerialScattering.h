#pragma once

#include "app/CShaderProgramBuilder.h"
#include "app/GLObject.h"

class CDeferredRenderer;

// The aerial scattering pass: one compute dispatch at half the render resolution that gathers, per texel, up to 16
// semi-transparent layers along the view ray (marched clouds, smoke imposters, particles, the cloud layer's shells,
// volumetric light halos), sorts them by distance (stable) and composites them front to back with the air and fog
// between them, stopping once the transmittance is under 0.001 in every channel. It writes the deferred renderer's
// scattering results (in-scattered light x pre-exposure; transmittance with the cloud and fog shadow in alpha) and
// the scattering depth layer, which the lighting passes upsample.
//
// The frame binds beforehand: the camera (0), atmosphere (1, 2), pre-exposure (3) and global settings (7) blocks,
// the bindless slots, and the inputs of the layers it switches on (CVolumetricClouds::bindForScattering for units
// 21, 22, 25; CCloudLayerRenderer::bindForScattering for 28 and 31; the object renderer's particle depth, colour and
// emission arrays at 23, 24, 29 and volumetric light depth and colour at 26, 27). A layer kind whose switch is off
// is not read. The camera block's useClouds and useFog select the marched clouds, the cloud shadow and the fog.
class CAerialScattering
{
public:
    struct SSwitches
    {
        bool volumetricLights = false;
        bool smokeImpostors = false;
        bool particles = false;
        bool cloudSphere = false;
    };

    // Builds the program in the current context; false when it fails (logged; dispatch then does nothing).
    bool initialize();
    void releaseGL();
    bool isInitialized() const { return m_program.isValid(); }
    GLuint program() const { return m_program; }

    void dispatch(CDeferredRenderer& renderer, const SSwitches& switches);
    // On the bindless substitute the pass reads the atmosphere tables through samplers at their slots' units
    // (TableSlotUnits.h); off, through the bindless functions (to compare the two). Takes effect at initialize().
    void setTableSlotSamplers(bool on) { m_useTableSlots = on; }

private:
    CShaderProgramBuilder programBuilder(bool tableSlots);
    // The program for this frame, its table samplers set when it reads through them.
    GLuint frameProgram();

    GLProgram m_program;
    GLProgram m_generalProgram; // through the bindless functions: built when a table handle is not as expected
    bool m_useTableSlots = true;
    bool m_tableSlots = false;
};
