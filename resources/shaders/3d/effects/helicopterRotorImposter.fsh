// The rotor disc in the G-buffer: the stage floor(texIndex) (stage 0 is transparent) mixed with the stage
// ceil(texIndex) by the fraction; alpha x 2 for the coverage, roughness 1, specular 0.04, material id 11.
flat in int gRecord;
in vec2 gTexCoord;
in vec3 gPosition;
in vec3 gNormal;
in vec4 gClip;
in vec4 gPrevClip;

vec4 stageColour(ivec4 stages, int stage, vec2 uv)
{
    if (stage <= 0 || stage > 3)
        return vec4(0.0);
    int m = stages[stage];
    if (m < 0 || m >= MAX_MATERIAL_COUNT || !bindlessValid(materialAt(m).albedoMap))
        return vec4(1.0);
    return bindlessTexture2DArray(materialAt(m).albedoMap, vec3(uv, 0.0));
}

void main()
{
    HelicopterRotorNodeDataBlock node = rotorNodes[gRecord];
    float t = max(node.texIndex, 0.0);
    vec4 c = mix(stageColour(node.materials, int(floor(t)), gTexCoord),
                 stageColour(node.materials, int(ceil(t)), gTexCoord), fract(t));
    if (c.a <= 0.0)
        discard;
    vec2 size = vec2(camera.viewport.zw);
    vec2 velocity = (gClip.xy / gClip.w - gPrevClip.xy / gPrevClip.w) * 0.5 * size;
    vec3 normal = gl_FrontFacing ? gNormal : -gNormal;
    writeObjectSurface(vec3(0.0), c.a * 2.0, normal, gPosition, c.rgb, vec3(0.04), 1.0, 11u, velocity);
}
