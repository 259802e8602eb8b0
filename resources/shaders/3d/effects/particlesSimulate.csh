// Particle simulation: one work group per emitter slot, one thread per particle of its block. Thread 0 runs the
// emitter (burst, rate, sleep and loops) and moves free indices to the live list; every thread then ages or
// (re)spawns one live particle and files it in the next live list or back in the free list.
// Needs particlesHeader.glsl and the prototypes of effectsFunc.glsl and particlesFunc.glsl.
layout(local_size_x = PARTICLES_PER_EMITTER) in;

layout(location = 1) uniform float dt;   // seconds
layout(location = 2) uniform float time; // accumulated seconds

shared Emitter em;
shared EmitterParam mult;
shared int sAliveCount;
shared int sDeadCount;
shared int sAliveNext;

float seed;
float rand()
{
    seed = effectRandom(seed);
    return seed;
}
float randRange(float a, float b) { return a + rand() * (b - a); }
vec3 randRange(vec3 a, vec3 b) { return vec3(randRange(a.x, b.x), randRange(a.y, b.y), randRange(a.z, b.z)); }
vec4 randRange(vec4 a, vec4 b) { return vec4(randRange(a.xyz, b.xyz), randRange(a.w, b.w)); }

vec3 randomDirection(uint type)
{
    float u = rand();
    float v = rand();
    float phi = 2.0 * PI * v;
    if (type == 3u) // disk around +z
        return vec3(cos(phi), sin(phi), 0.0);
    float z = 2.0 * u - 1.0;
    if (type == 2u) // hemisphere, up = +z
        z = abs(z);
    float r = sqrt(max(0.0, 1.0 - z * z));
    return vec3(r * cos(phi), r * sin(phi), z);
}

vec3 quadOutlinePoint()
{
    float s = rand() * 8.0; // perimeter of [-1, 1]^2
    int edge = int(floor(s / 2.0));
    float f = s - 2.0 * float(edge) - 1.0;
    if (edge == 0)
        return vec3(f, -1.0, 0.0);
    if (edge == 1)
        return vec3(1.0, f, 0.0);
    if (edge == 2)
        return vec3(-f, 1.0, 0.0);
    return vec3(-1.0, -f, 0.0);
}

void main()
{
    uint e = gl_WorkGroupID.x;
    uint lane = gl_LocalInvocationID.x;
    uint offset = e * uint(PARTICLES_PER_EMITTER);
    seed = effectRandom(vec2(float(gl_GlobalInvocationID.x) + effectRandom(time) * 256.0, time));

    if (lane == 0u) {
        em = emitters[e];
        mult = emitterParams[e];
        // Counts out of range (a block not written by the CPU) are taken back into the block.
        em.aliveParticles = clamp(em.aliveParticles, 0, PARTICLES_PER_EMITTER);
        em.deadParticles = clamp(em.deadParticles, 0, PARTICLES_PER_EMITTER - em.aliveParticles);
        float age = time - em.startTime;
        if (em.startTime <= time && age <= em.duration) {
            if (em.burstDone == 0u && em.burstTime <= age / max(em.duration, 1e-6)) {
                em.particlesToEmit += int(randRange(float(em.burstCountLow) * mult.burstCountMult,
                                                    float(em.burstCount) * mult.burstCountMult));
                em.burstDone = 1u;
            }
            float rate = em.spawnRate * mult.spawnRateMult;
            if (rate > 0.0 && age - em.lastSpawnTime > 1.0 / rate) {
                em.particlesToEmit += 1;
                em.lastSpawnTime = age;
            }
            int n = clamp(em.particlesToEmit, 0, em.deadParticles);
            for (int k = 0; k < n; ++k)
                aliveList[offset + uint(em.aliveParticles + k)] = deadList[offset + uint(em.deadParticles - 1 - k)];
            em.aliveParticles += n;
            em.deadParticles -= n;
            em.particlesToEmit = 0;
        } else {
            em.lastSpawnTime = 0.0;
            em.burstDone = 0u;
            em.particlesToEmit = 0;
            if (em.loops > 1u && em.startTime < time) {
                em.loops -= 1u;
                em.startTime = time;
            }
        }
        if (em.frameCount == -1 && em.texIndex >= 0)
            em.frameCount = em.texIndex < MAX_MATERIAL_COUNT ? max(1, materialAt(em.texIndex).maxArrayLayers) : 1;
        sAliveCount = em.aliveParticles;
        sDeadCount = em.deadParticles;
        sAliveNext = 0;
    }
    barrier();
    memoryBarrierShared();
    memoryBarrierBuffer();

    if (int(lane) < sAliveCount) {
        uint index = aliveList[offset + lane];
        if (index < offset || index >= offset + uint(PARTICLES_PER_EMITTER))
            index = offset + lane; // a foreign index never leaves the emitter's block
        Particle p = particles[index];
        if (p.lifetime <= 0.0) {
            p.frameIndex = 0u;
            p.lifetime = randRange(em.lifetimeMin * mult.lifetimeMinMult, em.lifetimeMax * mult.lifetimeMaxMult);
            p.lifetimeTotal = p.lifetime;
            p.rotation = randRange(em.rotationMin * mult.rotationMinMult, em.rotationMax * mult.rotationMaxMult);
            float radius = randRange(em.spawnerRadiusMin * mult.spawnerRadiusMinMult,
                                     em.spawnerRadiusMax * mult.spawnerRadiusMaxMult);
            if (em.spawnerSurfaceOnly == 0u)
                radius *= rand();
            vec3 position = vec3(0.0);
            if (em.spawnerType >= 1u && em.spawnerType <= 3u)
                position = randomDirection(em.spawnerType) * radius;
            else if (em.spawnerType == 4u)
                position = quadOutlinePoint() * radius;
            vec3 velocity = randRange(em.velocityMin.xyz * mult.velocityMinMult, em.velocityMax.xyz * mult.velocityMaxMult);
            if (em.spawnerVelocity == 1u)
                velocity += position * randRange(em.spawnerVelocityScaleMin * mult.spawnerVelocityScaleMinMult,
                                                  em.spawnerVelocityScaleMax * mult.spawnerVelocityScaleMaxMult);
            p.position = vec4(position, 1.0);
            p.velocity = vec4(velocity, randRange(em.dragMin * mult.dragMinMult, em.dragMax * mult.dragMaxMult));
            p.acceleration = vec4(randRange(em.accelMin.xyz * mult.accelMinMult, em.accelMax.xyz * mult.accelMaxMult), 0.0);
            p.initColor = randRange(em.colorMin, em.colorMax);
            p.initColor.w = clamp(p.initColor.w * mult.alphaMult, 0.0, 1.0);
            p.initSize = vec4(randRange(em.sizeMin.xyz * mult.sizeMinMult, em.sizeMax.xyz * mult.sizeMaxMult),
                              randRange(em.sizeMin.w, em.sizeMax.w));
            int flipX = 1;
            int flipY = 1;
            uint mode = em.flipUVMode;
            if (mode == 1u || mode == 3u)
                flipX = -1;
            if (mode == 2u || mode == 3u)
                flipY = -1;
            if ((mode == 4u || mode == 6u) && rand() > 0.5)
                flipX = -1;
            if ((mode == 5u || mode == 6u) && rand() > 0.5)
                flipY = -1;
            p.flipUV = ivec4(flipX, flipY, 0, 0);
            p.color = vec4(p.initColor.rgb * getCurvePoint(em.colorLifeCurve, em.colorLifeCurvePoints, 0.0).rgb,
                           p.initColor.w * getCurvePoint(em.alphaLifeCurve, em.alphaLifeCurvePoints, 0.0));
            p.size = vec4(p.initSize.xyz * getCurvePoint(em.sizeLifeCurve, em.sizeLifeCurvePoints, 0.0).xyz,
                          p.initSize.w * getCurvePoint(em.rotRateLifeCurve, em.rotRateLifeCurvePoints, 0.0));
        } else {
            p.lifetime -= dt;
            float t = clamp((p.lifetimeTotal - p.lifetime) / max(p.lifetimeTotal, 1e-6), 0.0, 1.0);
            p.frameIndex = uint(t * float(max(em.frameCount, 1)));
            p.velocity.xyz -= p.velocity.xyz * p.velocity.w * dt;
            p.velocity.xyz += p.acceleration.xyz * dt;
            p.position.xyz += p.velocity.xyz * dt;
            p.color = vec4(p.initColor.rgb * getCurvePoint(em.colorLifeCurve, em.colorLifeCurvePoints, t).rgb,
                           p.initColor.w * getCurvePoint(em.alphaLifeCurve, em.alphaLifeCurvePoints, t));
            p.size = vec4(p.initSize.xyz * getCurvePoint(em.sizeLifeCurve, em.sizeLifeCurvePoints, t).xyz,
                          p.initSize.w * getCurvePoint(em.rotRateLifeCurve, em.rotRateLifeCurvePoints, t));
            p.rotation += p.size.w * dt;
        }
        if (p.lifetime <= 0.0) {
            int slot = atomicAdd(sDeadCount, 1);
            if (slot < PARTICLES_PER_EMITTER)
                deadList[offset + uint(slot)] = index;
        } else {
            int slot = atomicAdd(sAliveNext, 1);
            aliveNextList[offset + uint(slot)] = index;
            uint sorted = atomicAdd(sortCount, 1u);
            if (sorted < uint(sortList.length()))
                sortList[sorted] = index;
        }
        particles[index] = p;
    }
    barrier();
    memoryBarrierShared();
    if (lane == 0u) {
        em.aliveParticles = sAliveNext;
        em.deadParticles = min(sDeadCount, PARTICLES_PER_EMITTER);
        em.aliveParticles_next = 0;
        emitters[e] = em;
    }
}
