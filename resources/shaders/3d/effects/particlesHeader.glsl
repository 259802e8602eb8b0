// Records of the GPU particles (std430): the particle, the emitter block and its per-instance multipliers, and the
// curve points of the emitter's life curves. Other programs take the records from the sixth line on (the lines
// before are comments only); the buffers are declared in particlesBuffers.glsl.
// Layout: Particle 144 bytes, Emitter 768 bytes, EmitterParam 80 bytes.
//
#define PARTICLES_PER_EMITTER 256
#define MAX_POINTS_IN_CURVE 5

struct Particle // 144 bytes
{
    uint frameIndex;
    float lifetime;
    float lifetimeTotal;
    float rotation; // turns
    vec4 position;
    vec4 velocity; // w: drag
    vec4 acceleration;
    vec4 initColor; // w: initial alpha
    vec4 color;
    vec4 initSize; // w: initial rotation rate
    vec4 size;     // w: rotation rate
    ivec4 flipUV;
};

struct CurvePointVector
{
    vec4 outval;
    float tp;
    float padding0, padding1, padding2;
};

struct CurvePointFloat
{
    float outval;
    float tp;
    float padding0, padding1;
};

struct Emitter // 768 bytes
{
    float startTime;
    float spawnRate;
    float duration;
    uint loops;
    int aliveParticles;
    int deadParticles;
    int texIndex;
    int frameCount;
    int burstCount;
    int burstCountLow;
    float burstTime;
    float burstScale;
    float lifetimeMax;
    float lifetimeMin;
    float rotationMax;
    float rotationMin;
    vec4 sizeMax;
    vec4 sizeMin;
    vec4 colorMax;
    vec4 colorMin;
    float dragMax;
    float dragMin;
    uint spawnerSurfaceOnly;
    uint spawnerVelocity;
    float spawnerRadiusMax;
    float spawnerRadiusMin;
    float spawnerVelocityScaleMax;
    float spawnerVelocityScaleMin;
    int sizeLifeCurvePoints;
    int colorLifeCurvePoints;
    int alphaLifeCurvePoints;
    int rotRateLifeCurvePoints;
    CurvePointVector sizeLifeCurve[MAX_POINTS_IN_CURVE];
    CurvePointVector colorLifeCurve[MAX_POINTS_IN_CURVE];
    CurvePointFloat alphaLifeCurve[MAX_POINTS_IN_CURVE];
    CurvePointFloat rotRateLifeCurve[MAX_POINTS_IN_CURVE];
    vec4 velocityMax;
    vec4 velocityMin;
    vec4 accelMax;
    vec4 accelMin;
    int aliveParticles_next;
    uint burstDone;
    int particlesToEmit;
    float lastSpawnTime;
    vec4 scaleBySpeed;
    uint spawnerType;
    uint flipUVMode;
    uint padding0, padding1;
};

struct EmitterParam // 80 bytes
{
    float spawnRateMult;
    float burstCountMult;
    float lifetimeMaxMult;
    float lifetimeMinMult;
    float rotationMaxMult;
    float rotationMinMult;
    float sizeMaxMult;
    float sizeMinMult;
    float dragMaxMult;
    float dragMinMult;
    float spawnerRadiusMaxMult;
    float spawnerRadiusMinMult;
    float spawnerVelocityScaleMaxMult;
    float spawnerVelocityScaleMinMult;
    float velocityMaxMult;
    float velocityMinMult;
    float accelMaxMult;
    float accelMinMult;
    float alphaMult;
    float padding;
};
