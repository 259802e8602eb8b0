// The halo box of a light instance in its frame (x forward), scaled by the halo radius: one 15-index triangle strip
// over the box corners. Cone and frustum lights scale y and z by the sines of their half angles; lights other than
// spheres keep x >= 0 only, CULL_Y_FLAG / CULL_Z_FLAG keep y >= 0 / z >= 0. A frame that mirrors reverses the
// strip. Instances without intensity, halo or haze, or outside the tables, emit nothing.
layout(points) in;
layout(triangle_strip, max_vertices = 15) out;

flat out int gInstance;
out vec3 gPosition; // camera space, Earth radii

void main()
{
    int instance = gl_PrimitiveIDIn;
    if (instance < 0 || instance >= lightInstances.length())
        return;
    LightInstance inst = lightInstances[instance];
    if (inst.lightIndex < 0 || inst.lightIndex >= 819 || !(inst.intensity > 0.0) || !(inst.maxHaloRadiusMeters > 0.0)
        || !(inst.hazeSigmaMeters > 0.0))
        return;
    Light light = lightAt(inst.lightIndex);
    mat3 axes = mat3(inst.modelViewMatrix);
    if (!(length(axes[0]) > 0.0 && length(axes[1]) > 0.0 && length(axes[2]) > 0.0))
        return;
    mat3 frame = mat3(normalize(axes[0]), normalize(axes[1]), normalize(axes[2]));
    vec3 centre = inst.modelViewMatrix[3];
    vec3 lo = vec3(-1.0);
    vec3 hi = vec3(1.0);
    if (light.type == CONE_LIGHT || light.type == FRUSTUM_LIGHT) {
        vec2 sines = sqrt(max(vec2(1.0) - light.cosAngles * light.cosAngles, vec2(0.0)));
        lo.yz = -sines;
        hi.yz = sines;
    }
    if (light.type != SPHERE_LIGHT)
        lo.x = 0.0;
    if ((light.flags & CULL_Y_FLAG) != 0u)
        lo.y = 0.0;
    if ((light.flags & CULL_Z_FLAG) != 0u)
        lo.z = 0.0;
    float r = inst.maxHaloRadiusMeters * camera.metersToUnits;
    const vec3 corners[8] = vec3[8](vec3(-1.0, -1.0, 1.0), vec3(1.0, -1.0, 1.0), vec3(-1.0, 1.0, 1.0),
                                    vec3(1.0, 1.0, 1.0), vec3(-1.0, -1.0, -1.0), vec3(1.0, -1.0, -1.0),
                                    vec3(-1.0, 1.0, -1.0), vec3(1.0, 1.0, -1.0));
    const int strip[15] = int[15](0, 1, 2, 3, 7, 1, 5, 4, 7, 6, 2, 4, 0, 1, 0);
    bool mirrored = determinant(axes) <= 0.0;
    for (int i = 0; i < 15; ++i) {
        vec3 c = corners[strip[mirrored ? 14 - i : i]];
        vec3 local = mix(lo, hi, c * 0.5 + 0.5) * r;
        gPosition = centre + frame * local;
        gInstance = instance;
        gl_Position = camera.projectionMatrix * vec4(gPosition, 1.0);
        EmitVertex();
    }
    EndPrimitive();
}
