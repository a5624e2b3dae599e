a = x ? -1 : y ? 2.5e10 : !z
b = (1 + 2) * 3 - 4 / 5 % 6 >= 7 == true || false && null != a
c = a.b[0].c.*.d[*].e.0
d = [for i, v in list : upper(v) if v != ""]
e = {for k, v in map : k => v... if k > 1}
f = concat(a, [b]...)
g = { (k) = 1, 1 = 2, "s": 3, a.b = 4 }
h = "%{ if a }${a}%{ else }none%{ endif }%{~ for x in xs ~}${x}%{ endfor }"
i = "esc \n\t\"\\ \u00e9 \U0001F600 $${lit} %%{lit}"
