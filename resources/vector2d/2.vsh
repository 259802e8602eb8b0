layout(location = 0) in vec2 position;
layout(location = 1) in vec2 normalBytes;

out vec2 vNormal;
out vec2 vPos;

void main()
{
    vPos = position * ratio;
    vNormal = decodeNormal(normalBytes);
}
