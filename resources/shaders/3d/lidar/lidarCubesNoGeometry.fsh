// A cube of the field: the sensor's colour with a grey grid over the sprite.
layout(location = 0) out vec4 fragColor;

uniform vec4 baseColor;
const float kGridRatio = 50.0;

void main()
{
    vec2 p = gl_PointCoord;
    float edge = min(min(p.x, 1.0 - p.x), min(p.y, 1.0 - p.y));
    float line = edge * kGridRatio < 1.0 ? 1.0 : 0.0;
    fragColor = vec4(mix(baseColor.rgb, vec3(0.5), line), 1.0);
}
