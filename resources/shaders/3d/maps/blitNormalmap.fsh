// Resolves the multisampled foreground normal (x, y, unused, z) and surface data (glossiness, bump, ambient
// occlusion, coverage): with several samples the normals are averaged as lobes of their roughness, so that
// diverging normals make a rougher surface.
layout(binding = 21) uniform sampler2DMS normals;
layout(binding = 22) uniform sampler2DMS surfaceData;
layout(location = 0) out vec2 normalOut;
layout(location = 1) out vec4 surfaceDataOut;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    int n = textureSamples(normals);
    if (n <= 1) {
        vec3 v = normalize(texelFetch(normals, p, 0).xyw);
        normalOut = clamp(v.xy * 0.5 + 0.5, 0.0, 1.0);
        surfaceDataOut = texelFetch(surfaceData, p, 0);
        return;
    }
    vec3 q = vec3(0.0);
    vec3 rest = vec3(0.0);
    for (int i = 0; i < n; ++i) {
        vec3 v = normalize(texelFetch(normals, p, i).xyw);
        vec4 d = texelFetch(surfaceData, p, i);
        float r = 1.0 - d.x;
        float a = r * r;
        float L = 0.5 * a * a;
        float e = exp(-2.0 / L);
        float c = L > 0.1 ? (1.0 + e) / (1.0 - e) : 1.0;
        q += v * (c - L);
        rest += d.yzw;
    }
    q /= float(n);
    rest /= float(n);
    float r2 = clamp(dot(q, q), 1e-8, 1.0);
    float L = (1.0 - r2) / (sqrt(r2) * (3.0 - r2));
    float a = sqrt(max(0.0, 2.0 * L));
    vec3 v = length(q) > 0.0 ? normalize(q) : vec3(0.0, 0.0, 1.0);
    normalOut = clamp(v.xy * 0.5 + 0.5, 0.0, 1.0);
    surfaceDataOut = vec4(1.0 - sqrt(a), rest);
}
