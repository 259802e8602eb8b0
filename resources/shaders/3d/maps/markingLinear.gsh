// A linear marking's segment as a quad of half-width (marking width / 2 + 0.025 m) plus two target texels.
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;
in RoadLineVertex
{
    vec4 line;
    flat int record;
    flat int vertex;
}
gIn[];
out MarkingFragment
{
    vec2 metres;
    vec2 alongAcross;
    float segmentU;
    flat vec2 direction;
    flat int record;
}
gOut;

struct LineCorner
{
    vec2 position;
    vec2 metres;
    vec2 alongAcross;
    float segmentU;
};
float linePhase(int start, int vertex);
bool lineQuad(vec4 a, vec4 b, float phase0, float halfWidthMetres, vec2 c0, vec2 c1, vec2 c2, vec2 c3,
              bool oneSided, out LineCorner corners[4], out vec2 directionMetres);
vec4 applyViewport(vec2 p);

void main()
{
    int record = gIn[0].record;
    if (record < 0 || record >= settings.length())
        return;
    SettingsBlock s = settings[record];
    if (s.markingIndex >= 4096u)
        return;
    LineCorner corners[4];
    vec2 direction;
    float halfWidth = markingAt(s.markingIndex).width * 0.5 + 0.025;
    if (!lineQuad(gIn[0].line, gIn[1].line, linePhase(s.phaseStart, gIn[0].vertex), halfWidth, s.uvCoords0,
                  s.uvCoords1, s.uvCoords2, s.uvCoords3, false, corners, direction))
        return;
    for (int k = 0; k < 4; ++k) {
        gOut.metres = corners[k].metres;
        gOut.alongAcross = corners[k].alongAcross;
        gOut.segmentU = corners[k].segmentU;
        gOut.direction = direction;
        gOut.record = record;
        gl_Position = applyViewport(corners[k].position);
        EmitVertex();
    }
    EndPrimitive();
}
