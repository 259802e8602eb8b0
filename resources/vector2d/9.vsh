layout(location = 0) in vec2 position;
layout(location = 1) in vec2 direction; // two signed bytes, not normalised

out vec2 vPos;
out vec2 vDirection;

void main()
{
    vPos = position * ratio;
    vDirection = direction;
}
