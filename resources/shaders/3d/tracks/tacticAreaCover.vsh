// Each vertex of the cover reads its point through the area's triangle indices.
layout(std430, binding = 25) readonly buffer FigureIndices
{
    uint figureIndices[];
};
out int vIndex;

void main()
{
    vIndex = int(figureIndices[gl_VertexID]);
    gl_Position = vec4(0.0);
}
