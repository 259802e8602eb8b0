// Light glow sprites: one point per visible light instance (vertex index = instance). The sprite is the projected
// size of a 0.1 m sphere at the light, held to 4..16 pixels; its intensity keeps the glow's energy. Lights hidden
// from imposters or emitting nothing toward the eye are culled. Needs the deferred header, the light functions and
// the effect function prototypes.
out vec3 glowIntensity;

void main()
{
    gl_PointSize = 0.0;
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0); // culled unless set below
    glowIntensity = vec3(0.0);
    int instance = gl_VertexID;
    if (instance < 0 || instance >= lightInstances.length())
        return;
    LightInstance inst = lightInstances[instance];
    if (inst.lightIndex < 0 || inst.lightIndex >= 819)
        return;
    Light light = lightAt(inst.lightIndex);
    if ((light.flags & HIDE_LIGHT_IMPOSTER) != 0u)
        return;
    vec3 position = inst.modelViewMatrix[3];
    float distanceUnits = length(position);
    if (distanceUnits <= 0.0)
        return;
    vec3 toCamera = inst.viewModelMatrix * vec4(0.0, 0.0, 0.0, 1.0);
    float emitted = inst.intensity * getLightDistribution(light, normalize(toCamera));
    if (emitted <= 0.0)
        return;
    vec4 clip = camera.projectionMatrix * vec4(position, 1.0);
    if (clip.w <= 0.0)
        return;
    // Pixels a metre spans at a metre's distance (the projection is the same in any unit of length).
    float pixelsPerMeter = camera.projectionMatrix[1][1] * 0.5 * float(camera.viewport.w);
    vec3 size = imposterSize(-position.z * camera.unitsToMeters, pixelsPerMeter);
    gl_Position = clip;
    gl_PointSize = size.x;
    glowIntensity = emitted * globalSettings.lightImpostersLuminanceIntensityFactor * size.y
                    * unpackUnorm4x8(light.color).rgb * preexposition;
}
