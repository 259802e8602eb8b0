// A mesh cell of the indication window: emitted when a corner lies in front of the window's centre and inside its
// angular box; each corner carries its position in the window (-1..1 inside).
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

flat in ivec2 vCell[];
out vec2 vUv;

layout(binding = 1) uniform sampler2D warpMap;
layout(binding = 2) uniform sampler2D directionMap;
uniform int texWidth;
uniform int texHeight;
uniform mat4 modelViewMatrix;
uniform mat4 offsetMatrix;
uniform vec2 center;
uniform vec2 halfSize;

void main()
{
    const ivec2 offsets[4] = ivec2[4](ivec2(1, 0), ivec2(1, 1), ivec2(0, 0), ivec2(0, 1));
    vec2 positions[4];
    vec3 r[4];
    bool inside = false;
    vec2 cot = cos(halfSize) / sin(halfSize);
    for (int k = 0; k < 4; ++k) {
        ivec2 p = clamp(vCell[0] + offsets[k], ivec2(0), ivec2(texWidth - 1, texHeight - 1));
        positions[k] = texelFetch(warpMap, p, 0).xy;
        r[k] = normalize((offsetMatrix * vec4(texelFetch(directionMap, p, 0).xyz, 0.0)).xyz);
        float y2 = r[k].y * r[k].y;
        if (r[k].y > 0.0 && y2 > r[k].x * r[k].x * cot.x * cot.x && y2 > r[k].z * r[k].z * cot.y * cot.y)
            inside = true;
    }
    if (!inside)
        return;
    for (int k = 0; k < 4; ++k) {
        vUv = vec2(atan(r[k].x, r[k].y), atan(r[k].z, r[k].y)) / halfSize;
        gl_Position = vec4(positions[k], 0.0, 1.0);
        EmitVertex();
    }
    EndPrimitive();
}
