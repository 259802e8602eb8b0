// Stand-in for the aerial scattering pass of the frame until the cloud and fog compositor takes its place (the pass's
// path without cloud layers and fog): per half-size texel
// the sky's in-scattered light and transmittance of the whole ray, or for a surface the air colour times one minus
// the transmittance of the segment to it; the surface's view z in the depth layer (0 for sky).
layout(local_size_x = 8, local_size_y = 4) in;

layout(binding = 20) uniform sampler2D scatteringDepth; // reverse depth per half-size texel
layout(binding = 0, rgba16f) writeonly uniform image2D scatteringOut;
layout(binding = 1, rgba16f) writeonly uniform image2D transmittanceOut;
layout(binding = 3, r32f) writeonly uniform image2D depthLayerOut;
uniform vec2 renderSize;

void main()
{
    ivec2 q = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(q, imageSize(depthLayerOut))))
        return;
    float depth = texelFetch(scatteringDepth, q, 0).r;
    vec2 pixelCenter = vec2(q) * 2.0 + 1.0;
    vec3 viewDir = normalize(getViewPositionH(pixelCenter, 0.0, renderSize).xyz);
    vec3 lightDir;
    float intensity = getMainLightIntensityDirection(lightDir);
    vec3 T, S;
    vec2 range;
    if (depth == 0.0) {
        getTransmittedAndInscattered(vec3(0.0), viewDir, lightDir, true, T, S, range);
        imageStore(scatteringOut, q, vec4(intensity * S * preexposition, 1.0));
        imageStore(transmittanceOut, q, vec4(T, 1.0));
        imageStore(depthLayerOut, q, vec4(0.0));
        return;
    }
    vec3 position = getViewPosition(pixelCenter, depth, renderSize);
    float distanceKm = length(position) * atmo.earthRadius;
    vec3 Ta, Sa;
    getTransmittedAndInscattered(vec3(0.0), viewDir, lightDir, false, Ta, Sa, range);
    vec3 air = Sa / max(1.0 - Ta, vec3(1e-4));
    T = getTransmittanceSampled(viewDir, 0.0, distanceKm);
    imageStore(scatteringOut, q, vec4(intensity * air * (1.0 - T) * preexposition, 1.0));
    imageStore(transmittanceOut, q, vec4(T, 1.0));
    imageStore(depthLayerOut, q, vec4(position.z));
}
