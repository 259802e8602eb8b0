// Procedural shapes in the G-buffer: the material's sample at the shape's texture coordinate, specular 0.04,
// no emission, alpha 1, material id 10, velocity from the motion transform.
flat in int fRecord;
in vec3 fPosition;
in vec3 fNormal;
in vec2 fTexCoord;
in vec4 fPrevClip;
in vec4 fClip;

void getMaterialSample(vec2 uv, int m, int layer, out MaterialSampleSimple s);

void main()
{
    int m = proceduralNodes[fRecord].materialIndex;
    vec3 albedo = vec3(0.5);
    float roughness = 1.0;
    if (m >= 0 && m < MAX_MATERIAL_COUNT) {
        MaterialSampleSimple s;
        getMaterialSample(fTexCoord, m, 0, s);
        albedo = s.albedo;
        roughness = s.roughness;
    }
    vec2 size = vec2(camera.viewport.zw);
    vec2 velocity = (fClip.xy / fClip.w - fPrevClip.xy / fPrevClip.w) * 0.5 * size;
    vec3 normal = gl_FrontFacing ? fNormal : -fNormal;
    writeObjectSurface(vec3(0.0), 1.0, normalize(normal), fPosition, albedo, vec3(0.04), roughness, 10u, velocity);
}
