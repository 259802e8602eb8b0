layout(location = 0) in vec2 position;
layout(location = 1) in vec2 normalBytes;
layout(location = 2) in vec2 lengthBytes;

uniform float texScale;

out vec2 vNormal;
out vec2 vPos;
out float vLength;

void main()
{
    vPos = position * ratio;
    vNormal = decodeNormal(normalBytes);
    vLength = (lengthBytes.x * 255.0 + lengthBytes.y) * 2.0 * texScale;
}
