layout(location = 0) in vec2 position;
layout(location = 1) in vec2 lengthBytes;

uniform float texScale;

out vec2 vPos;
out float vLength;

void main()
{
    vPos = position * ratio;
    vLength = (lengthBytes.x * 255.0 + lengthBytes.y) * 2.0 * texScale;
}
