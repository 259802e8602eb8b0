// Linear markings: the marking's material in its along frame (or in metres for the tiled areal kind) within the
// marking's width, dashed kinds cut to their strokes.
in MarkingFragment
{
    vec2 metres;
    vec2 alongAcross;
    float segmentU;
    flat vec2 direction;
    flat int record;
}
fIn;

void main()
{
    if (fIn.record < 0 || fIn.record >= settings.length())
        discard;
    SettingsBlock s = settings[fIn.record];
    if (s.markingIndex >= 4096u)
        discard;
    RoadMarkingBlock k = markingAt(s.markingIndex);
    int type = int(k.materialIndexType & 0xFFFFu);
    int m = int(k.materialIndexType >> 16u);
    if (m >= MAX_MATERIAL_COUNT)
        discard;
    float along = fIn.alongAcross.x;
    float y = fIn.alongAcross.y;
    float r = max(abs(dFdx(y)) + abs(dFdy(y)), 1e-4);
    float halfWidth = k.width * 0.5;
    if ((type == MARKING_DASHED || type == MARKING_DASHED_SYMMETRICAL) && !dashVisible(along, k.strokeLength,
                                                                                       k.strokeInterval))
        discard;

    float coverage;
    vec2 uv;
    if (type == MARKING_AREAL_TILED) {
        float d = abs(y);
        if (r < 0.05)
            coverage = d <= halfWidth - 0.025
                           ? 1.0
                           : (d >= halfWidth + 0.025
                                  ? 0.0
                                  : texture(markingEdgeMask, vec2(along / MARKING_EDGE_MASK_SIZE.x,
                                                                  (d - (halfWidth - 0.025)) / MARKING_EDGE_MASK_SIZE.y))
                                        .r);
        else
            coverage = boxMask(y, -halfWidth, halfWidth, r);
        uv = fIn.metres * materialAt(m).scaleFactor;
    } else {
        coverage = boxMask(y, -halfWidth, halfWidth, r);
        vec2 scale = materialAt(m).scaleFactor;
        bool symmetrical = type == MARKING_SOLID_SYMMETRICAL || type == MARKING_DASHED_SYMMETRICAL;
        float u = type == MARKING_STRETCHED_POINT ? fIn.segmentU : along * scale.x;
        uv = vec2(u, y * scale.y + (symmetrical ? 0.0 : 0.5));
    }
    if (coverage <= 0.0)
        discard;
    MaterialSample ms;
    getMaterialSample(uv, m, 0, ms, true);
    float alpha = ms.opacity * coverage;
    if (alpha <= 0.0)
        discard;
    writeMarking(m, ms.albedo, alongToTile(ms.normal, fIn.direction), ms.roughness, ms.height, alpha);
}
