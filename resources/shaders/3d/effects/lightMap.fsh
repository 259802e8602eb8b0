// Adds the footprint of the light's slot, scaled by lightIntensityFactor.
layout(binding = 0) uniform sampler2DArray lightmapArray;
layout(location = 0) uniform float lightIntensityFactor;

in vec2 footprintCoord;
flat in int slot;
layout(location = 0) out vec4 fragColor;

void main()
{
    vec3 footprint = texture(lightmapArray, vec3(footprintCoord * 0.5 + 0.5, float(slot))).rgb;
    fragColor = vec4(lightIntensityFactor * footprint, 0.0);
}
