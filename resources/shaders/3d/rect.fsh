// The overlay picture at unit 0, premultiplied by its alpha, over the viewport.
layout(binding = 0) uniform sampler2D overlayTexture;

in vec2 rectUV;
out vec4 fragColor;

void main()
{
    fragColor = texture(overlayTexture, rectUV);
}
