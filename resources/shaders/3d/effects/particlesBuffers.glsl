// Buffers of the GPU particles: the particle pool in blocks of 256 per emitter, the emitters, their live and free
// index lists, the sort list of the frame and the per-emitter transforms and multipliers. After particlesHeader.glsl.
layout(std430, binding = 20) buffer EmitterBuffer { Emitter emitters[]; };
layout(std430, binding = 21) buffer ParticleBuffer { Particle particles[]; };
layout(std430, binding = 22) buffer AliveBuffer { uint aliveList[]; };
layout(std430, binding = 23) buffer AliveNextBuffer { uint aliveNextList[]; };
layout(std430, binding = 24) buffer DeadBuffer { uint deadList[]; };
// The frame's live particles: the count, then one index per particle of the pool (room for all of them).
layout(std430, binding = 25) buffer SortBuffer
{
    uint sortCount;
    uint sortList[];
};
layout(std430, binding = 26) readonly buffer EmitterTransformBuffer { mat4 emitterTransforms[]; };
layout(std430, binding = 28) readonly buffer EmitterParamBuffer { EmitterParam emitterParams[]; };

float getCurvePoint(CurvePointFloat curve[MAX_POINTS_IN_CURVE], int n, float t);
vec4 getCurvePoint(CurvePointVector curve[MAX_POINTS_IN_CURVE], int n, float t);

