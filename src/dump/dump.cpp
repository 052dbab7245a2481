namespace dump {}
