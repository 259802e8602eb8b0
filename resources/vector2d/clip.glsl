// Scissor of the tile quarter: the stage that places a vertex writes its distances to the four edges.
void placeVertex(vec2 p)
{
    gl_Position = tileToClip(p);
    gl_ClipDistance[0] = p.x - scissor.x;
    gl_ClipDistance[1] = p.y - scissor.y;
    gl_ClipDistance[2] = scissor.z - p.x;
    gl_ClipDistance[3] = scissor.w - p.y;
}
