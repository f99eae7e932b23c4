# Writes OUT: the part of README between its "help text" markers, the help text that the
# runner's Help opens.
file(READ ${README} text)
string(FIND "${text}" "<!-- help text: from here -->" begin)
string(FIND "${text}" "<!-- help text: to here -->" end)
if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "${README}: no part between <!-- help text: from here --> and <!-- help text: to here -->")
endif()
string(LENGTH "<!-- help text: from here -->\n" marker)
math(EXPR begin "${begin} + ${marker}")
math(EXPR length "${end} - ${begin}")
string(SUBSTRING "${text}" ${begin} ${length} part)
file(WRITE ${OUT} "Stimora ${VERSION}: running experiments\n\n${part}")
