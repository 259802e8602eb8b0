layout(location = 0) in vec2 position;

void main()
{
    placeVertex(position * ratio);
}
