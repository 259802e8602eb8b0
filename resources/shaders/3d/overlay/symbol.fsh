// Ground symbol: a disc in the base colour with the sector from startAngle to endAngle (radians, clockwise from the
// local +y axis) in the event colour; hidden where the scene is nearer (reverse depth).
layout(binding = 9) uniform sampler2D sceneDepth;

uniform vec4 baseColor;
uniform vec4 eventColor;
uniform float startAngle;
uniform float endAngle;

in vec2 discOffset;
layout(location = 0) out vec4 colour;

void main()
{
    if (gl_FragCoord.z < texelFetch(sceneDepth, ivec2(gl_FragCoord.xy), 0).r)
        discard;
    float d = dot(discOffset, discOffset);
    if (d > 1.0)
        discard;
    vec2 n = d > 0.0 ? discOffset * inversesqrt(d) : vec2(0.0, 1.0);
    float a = n.x > 0.0 ? acos(clamp(n.y, -1.0, 1.0)) : 6.283185307179586 - acos(clamp(n.y, -1.0, 1.0));
    colour = (a >= startAngle && a <= endAngle) ? eventColor : baseColor;
}
