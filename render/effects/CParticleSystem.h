// GPU particles: a pool of 256 particles per emitter slot, simulated by one compute program (one work group per
// slot) and sorted and composited per 32 x 32 pixel screen tile by a second one into layer 1 of the particle
// depth, colour and emission images. The emitter table decides which slots live; this class owns the programs and
// buffers and runs the two dispatches. GUI thread, with the view's context current.
#pragma once

#include "app/GLObject.h"
#include "render/effects/CEmitterTable.h"

#include <QSize>

#include <array>

class CParticleSystem
{
public:
    static constexpr int kParticlesPerEmitter = 256;
    static constexpr int kParticleBytes = 144;
    static constexpr int kEmitterBytes = 768;
    static constexpr int kSceneDepthUnit = 20;

    struct SParameters
    {
        int emitterSlots = 2048; // the product size; tests lower it
    };

    CParticleSystem();
    explicit CParticleSystem(const SParameters& parameters);
    ~CParticleSystem();
    CParticleSystem(const CParticleSystem&) = delete;
    CParticleSystem& operator=(const CParticleSystem&) = delete;

    // Builds both programs and the buffers in the current context (the clock starts now). False, with a log line,
    // when a program does not link or a buffer cannot be made: update() does nothing then.
    bool initialize(double nowSeconds);
    void releaseGL();
    bool isReady() const { return m_ready; }

    CEmitterTable& emitters() { return m_table; }
    int emitterSlots() const { return m_parameters.emitterSlots; }
    double accumulatedTime() const { return m_time; }

    struct SFrame
    {
        int frameSlot = 0;       // triple-buffer slot of the frame in flight
        double nowSeconds = 0.0; // the high-resolution clock
        GLuint sceneDepth = 0;   // reversed depth, 0 = sky (sampled at unit 20)
        GLuint depthImage = 0;   // R32F 2D array, layer 1 written
        GLuint colorImage = 0;   // RGBA16F 2D array
        GLuint emissionImage = 0; // R11F_G11F_B10F 2D array
        QSize renderSize;
    };
    // The frame's step: clock, slot management from the records stored since the last call, uploads, simulation
    // and (with images) sort and composite. Returns the number of emitter slots simulated (0: nothing ran).
    int update(const SFrame& frame);

    // Buffers (tests and the benchmark read them back).
    GLuint emitterBuffer() const { return m_emitters; }
    GLuint particleBuffer() const { return m_particles; }
    GLuint sortBuffer() const { return m_sort; }
    GLuint deadBuffer() const { return m_dead; }
    // The live list this frame's simulation wrote.
    GLuint aliveBuffer() const { return m_alive[size_t(m_aliveCurrent)]; }
    GLuint program(int i) const { return m_programs[size_t(i)]; }

    // The emitters' fields of the last update (":/particleFieldBounds.glsl" reads them at storage 27): per emitter
    // slot two vec4, the camera-space centre and radius in Earth radii (radius 0: no field) and the wind (x, m/s),
    // for the slots below emitterCount(); in the frame slot of that update (offset and size of the range).
    static constexpr int kFieldBytes = 32;
    int emitterCount() const { return m_emitterCount; }
    GLuint fieldBuffer() const { return m_fields; }
    GLintptr fieldOffset() const { return GLintptr(m_fieldSlot) * m_parameters.emitterSlots * kFieldBytes; }
    GLsizeiptr fieldBytes() const { return GLsizeiptr(m_parameters.emitterSlots) * kFieldBytes; }

    // Runs only the simulation for emitterCount slots with the given step (the frame step calls it).
    void simulate(int emitterCount, float dt, int frameSlot);
    // Runs only the sort and composite (the frame step calls it after simulate).
    void sortAndComposite(const SFrame& frame);

private:
    void clearSlot(int slot);
    // Makes the texture handles of the materials the emitters name resident (and the substitute's slots bound).
    void makeMaterialsResident();

    SParameters m_parameters;
    CEmitterTable m_table;
    bool m_ready = false;
    double m_lastSeconds = 0.0;
    double m_time = 0.0;
    int m_aliveCurrent = 0;
    int m_emitterCount = 0;
    std::array<GLProgram, 2> m_programs;
    GLBuffer m_emitters, m_particles, m_dead, m_sort;
    std::array<GLBuffer, 2> m_alive;
    GLBuffer m_transforms, m_modulation, m_fields; // three slots each, persistently mapped
    void* m_transformsMapped = nullptr;
    void* m_modulationMapped = nullptr;
    void* m_fieldsMapped = nullptr;
    int m_fieldSlot = 0;
};
