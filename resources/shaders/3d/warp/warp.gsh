// Emits a mesh cell as a strip at its warp map positions; each corner carries the projective scene texture
// coordinate of its view direction.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

flat in ivec2 vCell[];
out vec3 vTexCoord;

layout(binding = 1) uniform sampler2D warpMap;
layout(binding = 2) uniform sampler2D directionMap;
uniform int texWidth;
uniform int texHeight;
uniform mat4 modelViewMatrix;
uniform mat4 projectionMatrix;

void emitCorner(ivec2 p)
{
    p = clamp(p, ivec2(0), ivec2(texWidth - 1, texHeight - 1));
    vec2 position = texelFetch(warpMap, p, 0).xy;
    vec3 d = texelFetch(directionMap, p, 0).xyz;
    vec4 e = modelViewMatrix * vec4(d, 1.0);
    vec4 c = projectionMatrix * vec4(e.x, e.z, -e.y, 1.0);
    vTexCoord = c.xyw;
    gl_Position = vec4(position, 0.0, 1.0);
    EmitVertex();
}

void main()
{
    ivec2 cell = vCell[0];
    emitCorner(cell + ivec2(1, 0));
    emitCorner(cell + ivec2(1, 1));
    emitCorner(cell);
    emitCorner(cell + ivec2(0, 1));
    EndPrimitive();
}
