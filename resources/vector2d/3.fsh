uniform vec4 color;

layout(location = 0) out vec4 fragColor;

void main()
{
    fragColor = vec4(color.rgb, color.a * opacity);
}
