// Terrain patches carry no vertex data: the tessellation stages read the tile records by the patch number.
void main()
{
}
