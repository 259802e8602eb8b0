// Areal markings: the marking's material at the record's layer sampled in metres.
in RoadArealFragment
{
    vec2 metres;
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
    MaterialSample ms;
    getMultiLayerMaterialSample(fIn.metres, m, s.phaseStart, ms, false);
    if (ms.opacity <= 0.0)
        discard;
    writeMarking(m, ms.albedo, ms.normal, ms.roughness, 1.0, ms.opacity);
}
