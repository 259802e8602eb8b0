// Label glyphs: one point per glyph, (x, y, w, h) = bitmap left, top, width, height in pixels.
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 texC;

uniform vec2 shift; // glyph position in the line and line offset, pixels

out vec4 pos;
out vec4 texRect;

void main()
{
    pos = vec4(position.xy + shift, position.zw);
    texRect = texC;
}
