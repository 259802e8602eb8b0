// Borders of areal markings: the areal marking's material over BORDER_WIDTH on each side of the line, its edge
// frayed by the marking edge mask at fine filter widths.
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
    int m = int(markingAt(s.markingIndex).materialIndexType >> 16u);
    if (m >= MAX_MATERIAL_COUNT)
        discard;
    float y = fIn.alongAcross.y;
    float d = abs(y);
    float r = max(abs(dFdx(y)) + abs(dFdy(y)), 1e-4);
    float coverage = boxMask(y, -BORDER_WIDTH, BORDER_WIDTH, r);
    if (r < 0.05)
        coverage *= texture(markingEdgeMask, vec2(fIn.alongAcross.x / MARKING_EDGE_MASK_SIZE.x,
                                                  d / MARKING_EDGE_MASK_SIZE.y))
                        .r;
    else
        coverage *= boxMask(y, -0.025, 0.025, r);
    if (coverage <= 0.0)
        discard;
    MaterialSample ms;
    getMultiLayerMaterialSample(fIn.metres, m, s.phaseStart, ms, false);
    float alpha = ms.opacity * coverage;
    if (alpha <= 0.0)
        discard;
    writeMarking(m, ms.albedo, alongToTile(ms.normal, fIn.direction), ms.roughness, 1.0, alpha);
}
