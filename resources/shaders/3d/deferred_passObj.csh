// Lighting of the object class: one thread per pixel record, the lowest sample of the record's mask shaded once
// and stored into every sample of the mask.
layout(local_size_x = 128) in;

void main()
{
    ivec2 pixel;
    uint mask;
    if (!getPixelRecord(OBJECT_PIXELS, gl_GlobalInvocationID.x, pixel, mask))
        return;
    storeSamples(pixel, mask, shadeObjectSample(pixel, findLSB(mask)));
}
