// Lighting of the water-sky class: sky samples behind a water surface; the water has no bottom in the G-buffer.
layout(local_size_x = 128) in;

void main()
{
    ivec2 pixel;
    uint mask;
    if (!getPixelRecord(WATER_SKY_PIXELS, gl_GlobalInvocationID.x, pixel, mask))
        return;
    vec3 sky = shadeSkySample(pixel, findLSB(mask));
    WaterSurface w = unpackWater(pixel);
    if (w.coverage <= 0.0) {
        storeSamples(pixel, mask, sky);
        return;
    }
    SurfaceParams none;
    none.albedo = vec3(0.0);
    none.normal = vec3(0.0, 0.0, 1.0);
    none.ambientShadow = 1.0;
    vec3 water = shadeWaterThroughAir(pixel, w, -1.0, none, false);
    storeSamples(pixel, mask, blendWater(sky, water, w.coverage));
}
