blk "a" b "c\td" { x = 1 }
empty {}
n { m { o { p = [[[{q = (((1)))}]]] } } }
