// Copies (and scales) a colour texture to the bound target.
in vec2 fullScreenUV;
layout(location = 0) out vec4 outColor;
layout(binding = 0) uniform sampler2D source;

void main()
{
    outColor = texture(source, fullScreenUV);
}
