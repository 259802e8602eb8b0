// The FFT ocean of the 3D view: the spectrum of four nested periodic grids made once on the CPU, and every frame a
// spectrum transform to the frame's time and inverse FFTs on the GPU (compute passes) that turn it into heights,
// slopes and horizontal displacements in FFT array A, which the water surface program samples.
#pragma once

#include "app/GLObject.h"
#include "terrain/water/OceanSpectrum.h"

class CWaterRenderer
{
public:
    // Layers of the FFT arrays after a frame's transform.
    enum FftLayer
    {
        HeightLayer = 0,        // real heights of grids 1-4 in x, y, z, w
        Slopes12Layer = 1,      // (d/dx, d/dy) of grids 1 and 2
        Slopes34Layer = 2,      // of grids 3 and 4
        Displacement12Layer = 3, // horizontal displacements (x, y) of grids 1 and 2
        Displacement34Layer = 4, // of grids 3 and 4
        FftLayerCount = 5
    };

    explicit CWaterRenderer(const ocean::SWaterParameters& parameters = {});
    ~CWaterRenderer() = default;
    CWaterRenderer(const CWaterRenderer&) = delete;
    CWaterRenderer& operator=(const CWaterRenderer&) = delete;

    const ocean::SWaterParameters& parameters() const { return m_parameters; }

    // View context current: builds the programs and textures, the spectrum (continuing the process's phase
    // generator) and the slope-variance table. False (logged) for parameters out of range or a program that does
    // not build; the renderer then simulates nothing. Called again, it builds everything anew.
    bool initialize();
    // Once per frame before the G-buffer pass, with the frame's camera block bound at uniform binding 0 (its time
    // stamp is the simulation time): the spectrum transform and the 2 x passes FFT steps (grouped into dispatches as
    // setFusedFftSteps says), ending in array A.
    // Nothing in plain-colour mode or before a successful initialize.
    void simulateWaves();
    // Draws the water surface of the frame's first visibleTiles tiles into the bound water G-buffer, with the
    // frame's camera block (uniform 0), tile records (storage 3), water bodies (uniform 12) and terrain map arrays
    // (units 0-10) bound: the mip chain of array A made, back faces culled, array A at unit 11 and the slope
    // variances at unit 21, four one-vertex patches per tile (patch 4 t + q: quadrant q of tile t).
    // With the records' size given, the tiles are drawn tilesPerDraw at a time (drawRecordPatches: a draw's cost on
    // llvmpipe's vertex stage grows with the square of its tessellated vertices); without it in one draw.
    void drawSurface(int visibleTiles, GLsizeiptr tileRecordBytes = 0, int tilesPerDraw = 1);
    // Deletes the programs and textures (context current).
    void releaseGL();

    // Plain-colour mode: no simulation, a flat surface with the local vertical as its normal.
    // Four FFT steps per dispatch where four are left, then two where two are (on by default; the same result to the
    // bit as one per dispatch, which tests compare): a software renderer waits for the slowest of its threads in
    // every dispatch and makes every image access a sampler call.
    void setFusedFftSteps(bool on) { m_fusedFftSteps = on; }
    void setPlainColor(bool on);
    bool plainColor() const { return m_plainColor; }
    bool isInitialized() const { return m_initialized; }

    GLuint fftArray() const { return m_fftA.id(); } // the results (array A)
    GLuint fftScratchArray() const { return m_fftB.id(); }
    GLuint spectrumTexture(int pair) const { return pair == 0 ? m_spectrum12.id() : m_spectrum34.id(); }
    GLuint slopeVarianceTexture() const { return m_slopeVariance.id(); }
    GLuint surfaceProgram() const { return m_surfaceProgram.id(); }
    // The CPU copy of the amplitudes (kept after the upload) and the variance delta given to the table.
    const ocean::SSpectrumData& spectrum() const { return m_spectrumData; }
    double varianceDelta() const { return m_varianceDelta; }

private:
    bool buildPrograms();
    void setSurfaceUniforms();
    void createTextures();
    void buildSlopeVariances();
    void dispatchFft(int subSize, GLuint source, GLuint target, int steps, bool alongX);

    ocean::SWaterParameters m_parameters;
    bool m_initialized = false;
    bool m_plainColor = false;
    bool m_fusedFftSteps = true;
    ocean::SSpectrumData m_spectrumData;
    double m_varianceDelta = 0.0;

    GLProgram m_surfaceProgram;
    GLVertexArray m_emptyVertexArray;
    GLProgram m_transformProgram;
    GLProgram m_variancesProgram;
    GLProgram m_fftxProgram;
    GLProgram m_fftyProgram;
    GLProgram m_fftx2Program; // two steps per dispatch
    GLProgram m_ffty2Program;
    GLProgram m_fftx4Program; // four steps per dispatch
    GLProgram m_ffty4Program;
    GLTexture m_spectrum12;
    GLTexture m_spectrum34;
    GLTexture m_slopeVariance;
    GLTexture m_fftA;
    GLTexture m_fftB;
};
