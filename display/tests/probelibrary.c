/* Entry points for the library probe tests. */
int zelProbeFirst(void)
{
    return 1;
}

int zelProbeSecond(void)
{
    return 2;
}
