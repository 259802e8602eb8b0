// Read-out of a terrain ray test: the pick target's packed texel holds the nearest terrain's view-space z (first
// word, a float's bits) and its packed albedo and material (third word). Writes (distance along the ray, material
// id) into the one-texel result; a target left clear gives distance 0.
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(binding = 12) uniform usampler2D pickTexture;
layout(binding = 0, rg32f) writeonly uniform image1D result;

void main()
{
    uvec4 words = texelFetch(pickTexture, ivec2(0, 0), 0);
    float distance = -uintBitsToFloat(words.x);
    float material = round(255.0 * unpackUnorm4x8(words.z).a);
    imageStore(result, 0, vec4(distance, material, 0.0, 0.0));
}
