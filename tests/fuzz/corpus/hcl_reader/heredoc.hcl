a = <<EOF
line ${x}
  "q" \n
EOF
b = <<-EOT
    indented
      more
    EOT
c = [<<X
in tuple
X
, 1]
d = { k = <<Y
v
Y
}
