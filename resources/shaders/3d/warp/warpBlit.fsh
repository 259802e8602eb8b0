// The warped image with the channel's brightness and output gamma.
in vec2 vUv;
out vec4 fragColor;

layout(binding = 0) uniform sampler2D warpTarget;
uniform vec3 gammaPower;
uniform vec3 brightness;

void main()
{
    vec4 c = texture(warpTarget, vUv);
    fragColor = vec4(pow(max(c.rgb * brightness, vec3(0.0)), 1.0 / gammaPower), 1.0);
}
