UpdateDLL signature 1
key: 06673f57492fe64b
release: 3
expires: 2027-12-18
file: v3/index.dat
signature: yU3vrpb4Pr5avoj6jjtd8H9HAXGi/7EMM+0FmVGxhUfLXfEwyv4UW7Hm8fj5hiUmeL3jYBYiAvUeg5IquO+NIg==
