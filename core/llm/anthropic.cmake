# (filled in as the part lands)
