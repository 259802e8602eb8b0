// The nozzle disc (a square of half size r in the plane of the flame's side and the nozzle's up axis, at least 3
// pixels across) and, when the afterburner is lit, the flame: a band from the nozzle to the end of the flame vector,
// r wide on each side across the flame and the view. Texture layers are picked with the permutation table.
layout(points) in;
layout(triangle_strip, max_vertices = 8) out;
layout(location = 0) uniform float timeStamp; // ms
layout(location = 1) uniform vec2 resolution;

flat in int vRecord[];
out vec2 texCoord;
flat out int material;
flat out float layer;
flat out float alpha;

int effectPermutation(int i);

vec2 toPixels(vec4 clip)
{
    return (clip.xy / clip.w * 0.5 + 0.5) * resolution;
}

void emitQuad(vec3 c0, vec3 c1, vec3 c2, vec3 c3)
{
    texCoord = vec2(0.0, 0.0);
    gl_Position = camera.projectionMatrix * vec4(c0, 1.0);
    EmitVertex();
    texCoord = vec2(1.0, 0.0);
    gl_Position = camera.projectionMatrix * vec4(c1, 1.0);
    EmitVertex();
    texCoord = vec2(0.0, 1.0);
    gl_Position = camera.projectionMatrix * vec4(c2, 1.0);
    EmitVertex();
    texCoord = vec2(1.0, 1.0);
    gl_Position = camera.projectionMatrix * vec4(c3, 1.0);
    EmitVertex();
    EndPrimitive();
}

int layersOf(int m)
{
    return m >= 0 && m < MAX_MATERIAL_COUNT ? max(materialAt(m).maxArrayLayers, 1) : 1;
}

void main()
{
    int r = vRecord[0];
    if (r < 0 || r >= fireNodes.length())
        return;
    FireNodeDataBlock node = fireNodes[r];
    mat4 M = node.modelViewMatrix;
    vec3 origin = (M * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
    if (origin.z >= 0.0)
        return;
    vec3 up = vec3(0.0, 0.0, 1.0);
    vec3 side = cross(node.dir.xyz, up);
    side = length(side) > 0.0 ? normalize(side) : vec3(0.0, 1.0, 0.0);
    float radius = node.dir.w;
    vec3 a = mat3(M) * side;
    vec3 b = mat3(M) * up;
    // The longer projected diagonal of the disc at least 3 pixels.
    float d1 = length(toPixels(camera.projectionMatrix * vec4(origin + radius * (a + b), 1.0))
                      - toPixels(camera.projectionMatrix * vec4(origin - radius * (a + b), 1.0)));
    float d2 = length(toPixels(camera.projectionMatrix * vec4(origin + radius * (a - b), 1.0))
                      - toPixels(camera.projectionMatrix * vec4(origin - radius * (a - b), 1.0)));
    float longest = max(d1, d2);
    if (longest < 3.0)
        radius *= 3.0 / max(longest, 1e-6);
    int pick = effectPermutation(int(timeStamp) % 256);

    material = node.materialIndex1;
    layer = float(pick % 6);
    alpha = 1.0;
    emitQuad(origin - radius * (a + b), origin + radius * (a - b), origin - radius * (a - b), origin + radius * (a + b));

    if (node.rht == 0.0)
        return;
    vec3 end = (M * vec4(node.dir.xyz, 1.0)).xyz;
    vec3 flame = end - origin;
    if (length(flame) <= 0.0)
        return;
    vec3 fd = normalize(flame);
    vec3 across = cross(fd, vec3(0.0, 0.0, 1.0));
    across = length(across) > 0.0 ? normalize(across) : vec3(1.0, 0.0, 0.0);
    float halfWidth = radius * length(a); // r metres in camera units
    int layers = layersOf(node.materialIndex0);
    material = node.materialIndex0;
    layer = float(clamp(pick % 2 + int(node.rht * float(layers - 2)), 0, layers - 1));
    alpha = sqrt(max(0.0, 1.0 - fd.z));
    emitQuad(origin - halfWidth * across, origin + halfWidth * across, end - halfWidth * across,
             end + halfWidth * across);
}
