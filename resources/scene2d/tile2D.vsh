// Raster and relief tiles: the shared grid mesh carries only uv; the tile's mesh texture gives each grid vertex
// its map position relative to the tile centre, and the translation (tile centre minus view centre, computed in
// double precision on the CPU) and the scale place it in clip space.
layout(location = 0) in vec2 uv;

layout(location = 0) uniform vec2 translation;
layout(location = 1) uniform vec2 scale;
layout(binding = 0) uniform sampler2D meshTexture;

out vec2 texCoord;

void main()
{
    // The grid has 20 cells per side: vertex (c, r) reads texel (c, r) of the 21 x 21 position texture.
    ivec2 texel = ivec2(uv * 20.0 + 0.5);
    vec2 position = texelFetch(meshTexture, texel, 0).xy;
    gl_Position = vec4((position + translation) * scale, 0.0, 1.0);
    texCoord = uv;
}
