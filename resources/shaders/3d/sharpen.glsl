// Luma sharpening of the output (pattern 3: four taps on a rotated grid), on colours prepared for display.

// postprocess.fsh: the display colour of the resolved image at a texture coordinate
vec3 preparedColor(vec2 uv);

vec3 lumaSharpen(vec2 uv, vec2 texelSize, vec3 original)
{
    const vec3 lumaWeights = vec3(0.2126, 0.7152, 0.0722);
    const float strength = 1.0 * 0.666;
    const float limit = 0.5;
    vec3 blur = preparedColor(uv + vec2(0.5, -1.5) * texelSize);
    blur += preparedColor(uv + vec2(-1.5, -0.5) * texelSize);
    blur += preparedColor(uv + vec2(1.5, 0.5) * texelSize);
    blur += preparedColor(uv + vec2(-0.5, 1.5) * texelSize);
    blur *= 0.25;
    float sharpLuma = clamp(dot(original - blur, lumaWeights * strength), -limit, limit);
    return original + sharpLuma;
}
