// The fields of the particle emitters as the particle system writes them once a frame (CParticleSystem): two vec4
// per emitter slot, the field's camera-space centre and radius in Earth radii (a radius of 0: no field this frame)
// and its wind (x: the speed in m/s at which it pushes the air outward at its centre). A library object of its own:
// the particle-field culling of the deferred renderer and the wind of trees and grass link it.
layout(std430, binding = 27) readonly buffer EmitterFieldBuffer
{
    vec4 emitterFields[];
};

vec4 getEmitterFieldBounds(uint emitter)
{
    uint i = 2u * emitter;
    return i + 1u < uint(emitterFields.length()) ? emitterFields[i] : vec4(0.0);
}

vec4 getEmitterFieldWind(uint emitter)
{
    uint i = 2u * emitter;
    return i + 1u < uint(emitterFields.length()) ? emitterFields[i + 1u] : vec4(0.0);
}
