// Lighting of the sky class: the sun disc and the sky's in-scattered light for the sky samples of a pixel.
layout(local_size_x = 128) in;

void main()
{
    ivec2 pixel;
    uint mask;
    if (!getPixelRecord(SKY_PIXELS, gl_GlobalInvocationID.x, pixel, mask))
        return;
    storeSamples(pixel, mask, shadeSkySample(pixel, findLSB(mask)));
}
