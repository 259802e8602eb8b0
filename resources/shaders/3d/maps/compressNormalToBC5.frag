// One BC5 block per fragment: x and y of the source as two BC4 blocks.
layout(binding = 21) uniform sampler2D source;
layout(location = 0) out uvec4 block;

uvec2 encodeBC4(float v[16]);

void main()
{
    ivec2 origin = ivec2(gl_FragCoord.xy) * 4;
    float x[16];
    float y[16];
    for (int i = 0; i < 16; ++i) {
        vec2 t = texelFetch(source, origin + ivec2(i & 3, i >> 2), 0).rg;
        x[i] = t.x;
        y[i] = t.y;
    }
    block = uvec4(encodeBC4(x), encodeBC4(y));
}
