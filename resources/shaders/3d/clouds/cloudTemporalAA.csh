// Cloud temporal fill at half resolution: the texel marched this frame takes its new colour and bounds (as view
// z); every other texel takes its block's new colour with its own bounds and, where its bounds exist and its
// reprojected centre lies inside the target, the history instead: a bilinear sample over the four history texels
// that hold bounds (weights renormalised; colours averaged as c / (1 + L) and mapped back by c / (1 - L)), with
// the overlap of the history and current bounds.
layout(local_size_x = 8, local_size_y = 4) in;

layout(binding = 0, rgba16f) writeonly uniform image2D nextColor;
layout(binding = 1, rg32f) writeonly uniform image2D nextDepth; // (near, far) view z, 0 for none
layout(binding = 0) uniform sampler2D currentDepth;  // (near, far) reverse depth
layout(binding = 1) uniform sampler2D currentColor;
layout(binding = 2) uniform sampler2D colorHistory;
layout(binding = 3) uniform sampler2D depthHistory;  // (near, far) view z
layout(location = 0) uniform int frameCounter;
uniform vec2 renderSize;

vec2 toViewZ(vec2 reverseDepth)
{
    return vec2(reverseDepth.x > 0.0 ? -camera.nearPlane / reverseDepth.x : 0.0,
                reverseDepth.y > 0.0 ? -camera.nearPlane / reverseDepth.y : 0.0);
}

void main()
{
    ivec2 q = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = imageSize(nextColor);
    if (any(greaterThanEqual(q, size)))
        return;
    ivec2 block = q / 2;
    ivec2 marched = 2 * block + ivec2(frameCounter & 1, (frameCounter >> 1) & 1);
    marched = min(marched, size - 1);
    vec4 color = texelFetch(currentColor, marched, 0);
    vec2 bounds = texelFetch(currentDepth, q, 0).rg;
    vec2 viewZ = bounds.y > 0.0 ? toViewZ(bounds) : vec2(0.0);
    if (q == marched || viewZ.y == 0.0) {
        imageStore(nextColor, q, color);
        imageStore(nextDepth, q, vec4(viewZ, 0.0, 0.0));
        return;
    }
    // Reprojection of the texel centre at its far cloud depth.
    vec2 pixel = (vec2(q) + 0.5) * renderSize / vec2(size);
    vec4 h = getViewPositionH(pixel, bounds.y, renderSize);
    vec2 previous = getPreviousScreenPosition(h, renderSize) * vec2(size) / renderSize;
    if (all(greaterThanEqual(previous, vec2(0.0))) && all(lessThan(previous, vec2(size)))) {
        vec2 p = previous - 0.5;
        ivec2 p0 = ivec2(floor(p));
        vec2 f = p - vec2(p0);
        vec4 sum = vec4(0.0);
        vec2 zSum = vec2(0.0);
        float wSum = 0.0;
        for (int i = 0; i < 4; ++i) {
            ivec2 o = ivec2(i & 1, i >> 1);
            ivec2 t = clamp(p0 + o, ivec2(0), size - 1);
            vec2 z = texelFetch(depthHistory, t, 0).rg;
            if (z.y == 0.0)
                continue;
            float w = (o.x == 1 ? f.x : 1.0 - f.x) * (o.y == 1 ? f.y : 1.0 - f.y);
            if (w <= 0.0)
                continue;
            vec4 c = texelFetch(colorHistory, t, 0);
            sum += w * vec4(c.rgb / (1.0 + getLuminance(c.rgb)), c.a);
            zSum += w * z;
            wSum += w;
        }
        if (wSum > 0.0) {
            sum /= wSum;
            zSum /= wSum;
            vec3 c = sum.rgb / max(1.0 - getLuminance(sum.rgb), 1e-4);
            // Overlap of the two ranges (view z is negative: the smaller value lies farther).
            viewZ = vec2(min(viewZ.x, zSum.x), max(viewZ.y, zSum.y));
            imageStore(nextColor, q, vec4(c, sum.a));
            imageStore(nextDepth, q, vec4(viewZ, 0.0, 0.0));
            return;
        }
    }
    imageStore(nextColor, q, color);
    imageStore(nextDepth, q, vec4(viewZ, 0.0, 0.0));
}
