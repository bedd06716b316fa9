//! Headings of a markdown text, for the chunker's C++ side.
//!
//! The text is parsed with pulldown-cmark, through a view of it that reads
//! as CommonMark where the parser departs from it (`parse_view`), and its
//! event stream walked once: a heading's span is the byte range of its start
//! event, its text the concatenation of the text and inline-code events
//! inside it (up to an ATX heading's closing run, `atx_text_end`).

use std::borrow::Cow;
use std::collections::HashSet;
use std::ops::Range;
use std::panic::{catch_unwind, AssertUnwindSafe};

use pulldown_cmark::{BrokenLink, CowStr, Event, Options, Parser, Tag, TagEnd};
use unicase::UniCase;

/// One heading: `level` 1 to 6, `start..end` its byte span in the body, and
/// `text_begin..text_end` its untrimmed text inside the list's text buffer.
#[repr(C)]
pub struct QuarnelHeading {
    pub level: u32,
    pub start: usize,
    pub end: usize,
    pub text_begin: usize,
    pub text_end: usize,
}

/// The headings of one body; opaque to C.
pub struct QuarnelHeadingList {
    items: Vec<QuarnelHeading>,
    texts: String,
}

fn options() -> Options {
    // ENABLE_OLD_FOOTNOTES carries the footnote bit, so it goes in last.
    // Metadata blocks are off: the parser would open one at any block start,
    // while only the first line of the body may open one, which `parse_view`
    // takes care of.
    let mut o = Options::all();
    o.remove(Options::ENABLE_SMART_PUNCTUATION);
    o.remove(Options::ENABLE_MATH);
    o.remove(Options::ENABLE_YAML_STYLE_METADATA_BLOCKS);
    o.remove(Options::ENABLE_PLUSES_DELIMITED_METADATA_BLOCKS);
    o.remove(Options::ENABLE_FOOTNOTES);
    o.insert(Options::ENABLE_OLD_FOOTNOTES);
    o
}

/// The end of a metadata block that opens on the first line of `text`: a
/// line of exactly three '-' or '+' (then only whitespace), a first line
/// inside that is neither blank nor closing, and a closing line of three
/// of the same character ('-' blocks also close with "..."), then spaces.
/// The block ends after the closing characters and their spaces.
fn leading_metadata_end(text: &[u8]) -> Option<usize> {
    let c = *text.first()?;
    if c != b'-' && c != b'+' {
        return None;
    }
    let run = text.iter().take_while(|&&b| b == c).count();
    let first_end = line_end(text, 0);
    if run != 3 || !text[run..first_end].iter().all(u8::is_ascii_whitespace) {
        return None;
    }
    let closing = |line: &[u8]| -> Option<usize> {
        let fence = line.iter().take_while(|&&b| b == c).count();
        let dots = line.iter().take_while(|&&b| b == b'.').count();
        if fence != 3 && !(c == b'-' && dots == 3) {
            return None;
        }
        let spaces = line[3..].iter().take_while(|&&b| b == b' ').count();
        match line.get(3 + spaces) {
            None | Some(b'\n' | b'\r') => Some(3 + spaces),
            Some(_) => None,
        }
    };
    let mut at = first_end;
    let first = &text[at..line_end(text, at)];
    if is_blank_line(first) || closing(first).is_some() {
        return None;
    }
    while at < text.len() {
        at = line_end(text, at);
        if let Some(n) = closing(&text[at..line_end(text, at)]) {
            return Some(at + n);
        }
    }
    None
}

/// The offset after the line feed that ends the line starting at `at`, or
/// the text's length.
fn line_end(text: &[u8], at: usize) -> usize {
    memchr_nl(&text[at..]).map_or(text.len(), |i| at + i + 1)
}

/// What the parser reads of a body, read as CommonMark reads its input.
struct View<'a> {
    text: Cow<'a, str>,
    /// Offsets in `text` of the U+FFFD that stand for U+0000, ascending.
    nuls: Vec<usize>,
}

impl View<'_> {
    /// The body offset of `text` offset `at` (never inside a U+FFFD that
    /// stands for U+0000).
    fn body_offset(&self, at: usize) -> usize {
        at - 2 * self.nuls.partition_point(|&p| p < at)
    }
}

/// The view of `body`. A carriage return that no line feed follows ends a
/// line, as in CommonMark, but the parser takes only line feeds (and
/// carriage-return line feeds) for line ends, so it becomes a line feed. A
/// metadata block on the first line is then blanked, keeping its line
/// feeds: its lines form no headings, and what follows starts at a block
/// boundary, as after the block. Both keep every offset. Last, U+0000
/// becomes U+FFFD, as in CommonMark (the parser would keep it), which
/// moves the offsets after it by two bytes.
fn parse_view(body: &str) -> View<'_> {
    let bytes = body.as_bytes();
    let lone_cr = |v: &[u8], i: usize| v[i] == b'\r' && v.get(i + 1) != Some(&b'\n');
    let mut view: Cow<'_, [u8]> = Cow::Borrowed(bytes);
    if bytes.contains(&b'\r') && (0..bytes.len()).any(|i| lone_cr(bytes, i)) {
        let v = view.to_mut();
        for i in 0..v.len() {
            if lone_cr(v, i) {
                v[i] = b'\n';
            }
        }
    }
    if let Some(end) = leading_metadata_end(&view) {
        for b in &mut view.to_mut()[..end] {
            if *b != b'\n' {
                *b = b' ';
            }
        }
    }
    let mut nuls = Vec::new();
    if view.contains(&0) {
        let mut expanded = Vec::with_capacity(view.len() + 16);
        for &b in view.iter() {
            if b == 0 {
                nuls.push(expanded.len());
                expanded.extend_from_slice("\u{FFFD}".as_bytes());
            } else {
                expanded.push(b);
            }
        }
        view = Cow::Owned(expanded);
    }
    let text = match view {
        Cow::Borrowed(_) => Cow::Borrowed(body),
        // ASCII bytes were replaced by ASCII bytes, U+0000 by U+FFFD.
        Cow::Owned(v) => Cow::Owned(String::from_utf8(v).expect("the view stays UTF-8")),
    };
    View { text, nuls }
}

/// Bodies up to this size are parsed in one piece. The parser holds a tree
/// node of some 48 bytes for every block and every inline delimiter of its
/// whole input, so a larger body is parsed in segments of about this size
/// (see `segments`), which bounds that tree.
const SEGMENT_BYTES: usize = 4 << 20;

type Label = UniCase<String>;

/// One heading, offsets relative to the text it was parsed from.
struct Heading {
    level: u32,
    start: usize,
    end: usize,
    text: String,
}

/// What one parse of a text yields.
struct Parse {
    headings: Vec<Heading>,
    /// Reference labels that the text defines.
    defined: HashSet<Label>,
    /// Reference labels that the text uses without defining them.
    broken: HashSet<Label>,
    /// Range and kind of the last top-level block.
    last_block: Option<(Range<usize>, bool)>, // bool: a paragraph or a heading
}

/// Parses `text`; references to a label in `known` count as defined.
fn parse(text: &str, known: &HashSet<Label>) -> Parse {
    let mut broken = HashSet::new();
    let callback = |link: BrokenLink<'_>| {
        let label = UniCase::new(link.reference.to_string());
        if known.contains(&label) {
            return Some((CowStr::Borrowed(""), CowStr::Borrowed("")));
        }
        broken.insert(label);
        None
    };
    let parser = Parser::new_with_broken_link_callback(text, options(), Some(callback));
    let defined = parser
        .reference_definitions()
        .iter()
        .map(|(label, _)| UniCase::new(label.to_string()))
        .collect();
    let mut headings = Vec::new();
    // The open heading, and where its text ends in `text`.
    let mut open: Option<(Heading, usize)> = None;
    let mut depth = 0usize;
    let mut last_block = None;
    for (event, range) in parser.into_offset_iter() {
        match event {
            Event::Start(tag) => {
                if let Tag::Heading { level, .. } = tag {
                    let heading = Heading {
                        level: level as u32,
                        start: range.start,
                        end: range.end,
                        text: String::new(),
                    };
                    let text_end =
                        atx_text_end(text.as_bytes(), range.clone()).unwrap_or(usize::MAX);
                    open = Some((heading, text_end));
                }
                depth += 1;
            }
            Event::End(tag) => {
                depth -= 1;
                if depth == 0 {
                    let closed = matches!(tag, TagEnd::Paragraph | TagEnd::Heading(_));
                    last_block = Some((range, closed));
                }
                if let TagEnd::Heading(_) = tag {
                    headings.extend(open.take().map(|(h, _)| h));
                }
            }
            Event::Text(s) | Event::Code(s) => {
                if let Some((h, text_end)) = open.as_mut() {
                    push_heading_text(&mut h.text, &s, range, *text_end);
                }
            }
            _ if depth == 0 => last_block = Some((range, false)),
            _ => {}
        }
    }
    Parse {
        headings,
        defined,
        broken,
        last_block,
    }
}

/// Appends the text `s` of an event at `range` to a heading's text that
/// ends at `text_end`: nothing of an event past that end, and of an event
/// that crosses it (only ever the verbatim text of a closing run and the
/// spaces and tabs around it) its part before the end.
fn push_heading_text(out: &mut String, s: &str, range: Range<usize>, text_end: usize) {
    if range.start >= text_end {
        return;
    }
    match s.get(..text_end - range.start) {
        Some(kept) if range.end > text_end && s.len() == range.len() => out.push_str(kept),
        _ => out.push_str(s),
    }
}

fn is_blank(line: &[u8]) -> bool {
    line.iter()
        .all(|&c| c == b' ' || c == b'\t' || c == b'\r' || c == b'\n')
}

/// Whether `line` (up to its line feed) holds only spaces, tabs, vertical
/// tabs and form feeds, as the parser's blank-line scan reads it.
fn is_blank_line(line: &[u8]) -> bool {
    let rest = line.iter().find(|&&b| !is_space_no_nl(b));
    matches!(rest, None | Some(b'\n' | b'\r'))
}

/// The whitespace the parser reads within a line: spaces, tabs, vertical
/// tabs and form feeds.
fn is_space_no_nl(b: u8) -> bool {
    matches!(b, b' ' | b'\t' | 0x0b | 0x0c)
}

/// How many bytes at the end of `bytes` satisfy `f`.
fn trailing(bytes: &[u8], f: impl Fn(u8) -> bool) -> usize {
    bytes.iter().rev().take_while(|&&b| f(b)).count()
}

/// Where the heading text of the heading at `span` ends when it is an ATX
/// heading, as CommonMark reads its line: before a trailing attribute block
/// (which the parser takes off first), then before an optional closing run
/// of '#' that a space or tab precedes, and before the spaces and tabs
/// around that run. The parser removes the run only when spaces surround
/// it; text past this end is dropped. None for a setext heading, whose span
/// also holds its underline, so more than one line: its text may begin
/// with what reads as an ATX opener (after a task marker, which leaves the
/// rest of the line to a paragraph) and end in '#'s, and all of it counts.
fn atx_text_end(text: &[u8], span: Range<usize>) -> Option<usize> {
    let start = span.start;
    let end = line_end(text, start);
    if span.end > end {
        return None;
    }
    let line = &text[start..end];
    let level = line.iter().take_while(|&&b| b == b'#').count();
    if !(1..=6).contains(&level) || line.get(level).is_some_and(|b| !b.is_ascii_whitespace()) {
        return None;
    }
    let begin = level
        + line[level..]
            .iter()
            .take_while(|&&b| is_space_no_nl(b))
            .count();
    let content = &line[begin..begin + attribute_block_start(&line[begin..])];
    let space = |b: u8| b == b' ' || b == b'\t';
    let limit = content.len() - trailing(content, |b| space(b) || b == b'\n' || b == b'\r');
    let closer = limit - trailing(&content[..limit], |b| b == b'#');
    let end = if closer == 0 {
        0 // only the run: an empty heading
    } else if space(content[closer - 1]) {
        closer - trailing(&content[..closer], space)
    } else {
        limit
    };
    Some(start + begin + end)
}

/// Where a trailing attribute block ("{...}" after the text, spaces and tabs
/// aside) begins in `header`, the heading line after its opening run and
/// the spaces after it; `header`'s length when there is none. Braces,
/// angle brackets, backslashes and line ends cannot occur inside one.
fn attribute_block_start(header: &[u8]) -> usize {
    let trimmed = header.len() - trailing(header, |b| matches!(b, b'\n' | b'\r' | b' ' | b'\t'));
    if trimmed == 0 || header[trimmed - 1] != b'}' {
        return header.len();
    }
    let inner = &header[..trimmed - 1];
    let open = inner.len()
        - trailing(inner, |b| {
            !matches!(b, b'{' | b'}' | b'<' | b'>' | b'\\' | b'\n' | b'\r')
        });
    if open == 0 || inner[open - 1] != b'{' {
        return header.len();
    }
    open - 1
}

/// Whether a segment may start with `line`: it is not blank, and it opens
/// neither a definition (":"), which would make the paragraph before the
/// blank lines its term, nor possibly a reference definition ("["), which
/// leaves no block behind, so that a definition after it could do the same.
fn may_start_segment(line: &[u8]) -> bool {
    match line.iter().find(|&&c| c != b' ' && c != b'\t') {
        None | Some(b'\n' | b'\r' | b':' | b'[') => false,
        Some(_) => true,
    }
}

/// The first offset at or after `from` where a segment may start: a line
/// after blank lines that `may_start_segment`. Returns the offset and where
/// the blank lines before it begin.
fn candidate(text: &[u8], from: usize) -> Option<(usize, usize)> {
    let mut at = from;
    while at < text.len() {
        let nl = at + memchr_nl(&text[at..])?;
        let p = nl + 1;
        if p < text.len() && may_start_segment(&text[p..]) {
            // Walk back over the blank lines that end at `p`; each line
            // ends in a line feed, so `blank_start` is at least 1 here.
            let mut blank_start = p;
            while blank_start > 0 {
                let line_start = text[..blank_start - 1]
                    .iter()
                    .rposition(|&c| c == b'\n')
                    .map_or(0, |i| i + 1);
                if !is_blank(&text[line_start..blank_start]) {
                    break;
                }
                blank_start = line_start;
            }
            if blank_start < p && blank_start > 0 {
                return Some((p, blank_start));
            }
        }
        at = p;
    }
    None
}

fn memchr_nl(text: &[u8]) -> Option<usize> {
    text.iter().position(|&c| c == b'\n')
}

/// Parses `body` in segments that give the headings a parse of the whole
/// body gives. A segment ends before a `candidate` line, and only where its
/// own parse shows that nothing stays open there: its last top-level block
/// is a paragraph or a heading that ends where the blank lines begin (any
/// other block is taken as one that may go on past them, as lists, indented
/// code and footnotes do). The next segment then starts in the state a
/// whole parse has at that line. Reference definitions are the one thing a
/// parse sees across the whole text: a segment whose references are defined
/// only in another one is parsed again with those labels known.
fn segments(body: &str, segment_bytes: usize) -> Vec<Heading> {
    let bytes = body.as_bytes();
    let none = HashSet::new();
    let mut parts: Vec<(usize, usize, Parse)> = Vec::new();
    let mut start = 0;
    while start < body.len() {
        let mut want = segment_bytes;
        loop {
            let cut = candidate(bytes, start.saturating_add(want));
            let end = cut.map_or(body.len(), |(p, _)| p);
            let text = &body[start..end];
            let result = parse(text, &none);
            let clean = match cut {
                None => true,
                Some((_, blank_start)) => {
                    matches!(&result.last_block, Some((r, true)) if r.end == blank_start - start)
                }
            };
            if clean {
                parts.push((start, end, result));
                start = end;
                break;
            }
            // Reach past this cut, so that the next parse takes in more
            // than this one did: a cut far beyond the doubled size would
            // otherwise come back and its range be parsed again.
            want = want.saturating_mul(2).max(end - start);
        }
    }
    let defined: HashSet<Label> = parts
        .iter()
        .flat_map(|(_, _, p)| p.defined.iter().cloned())
        .collect();
    let mut out = Vec::new();
    for (start, end, result) in parts {
        let result = if result.broken.iter().any(|l| defined.contains(l)) {
            parse(&body[start..end], &defined)
        } else {
            result
        };
        out.extend(result.headings.into_iter().map(|h| Heading {
            start: h.start + start,
            end: h.end + start,
            ..h
        }));
    }
    out
}

fn headings_of(body: &str, segment_bytes: usize) -> QuarnelHeadingList {
    let view = parse_view(body);
    let text: &str = &view.text;
    let headings = if text.len() <= segment_bytes {
        parse(text, &HashSet::new()).headings
    } else {
        segments(text, segment_bytes)
    };
    let mut list = QuarnelHeadingList {
        items: Vec::with_capacity(headings.len()),
        texts: String::new(),
    };
    for h in headings {
        let text_begin = list.texts.len();
        list.texts.push_str(&h.text);
        list.items.push(QuarnelHeading {
            level: h.level,
            start: view.body_offset(h.start),
            end: view.body_offset(h.end),
            text_begin,
            text_end: list.texts.len(),
        });
    }
    list
}

/// Parses `len` bytes at `body`, in segments of about `segment_bytes` when
/// it is longer (0: the default size). Returns the list, to be released with
/// `quarnel_md_headings_free`, or null when the bytes are not UTF-8 or the
/// parser failed.
///
/// # Safety
/// `body` must point to `len` readable bytes (any pointer when `len` is 0).
#[no_mangle]
pub unsafe extern "C" fn quarnel_md_parse_headings(
    body: *const u8,
    len: usize,
    segment_bytes: usize,
) -> *mut QuarnelHeadingList {
    let bytes: &[u8] = if len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(body, len)
    };
    let Ok(text) = std::str::from_utf8(bytes) else {
        return std::ptr::null_mut();
    };
    let segment_bytes = if segment_bytes == 0 {
        SEGMENT_BYTES
    } else {
        segment_bytes
    };
    // A panic comes back as null; the fuzz build aborts on it instead (it
    // is built with panic=abort), so that the fuzzer sees it.
    match catch_unwind(AssertUnwindSafe(|| headings_of(text, segment_bytes))) {
        Ok(list) => Box::into_raw(Box::new(list)),
        Err(_) => std::ptr::null_mut(),
    }
}

/// Number of headings in `list`.
///
/// # Safety
/// `list` comes from `quarnel_md_parse_headings` and is not yet freed.
#[no_mangle]
pub unsafe extern "C" fn quarnel_md_headings_count(list: *const QuarnelHeadingList) -> usize {
    (*list).items.len()
}

/// The headings of `list`, in document order; valid until it is freed.
///
/// # Safety
/// As for `quarnel_md_headings_count`.
#[no_mangle]
pub unsafe extern "C" fn quarnel_md_headings_items(
    list: *const QuarnelHeadingList,
) -> *const QuarnelHeading {
    (*list).items.as_ptr()
}

/// The text buffer that the headings' text ranges index; valid until `list`
/// is freed.
///
/// # Safety
/// As for `quarnel_md_headings_count`.
#[no_mangle]
pub unsafe extern "C" fn quarnel_md_headings_text(list: *const QuarnelHeadingList) -> *const u8 {
    (*list).texts.as_ptr()
}

/// Releases `list`; null is allowed.
///
/// # Safety
/// `list` is null or comes from `quarnel_md_parse_headings`, freed once.
#[no_mangle]
pub unsafe extern "C" fn quarnel_md_headings_free(list: *mut QuarnelHeadingList) {
    if !list.is_null() {
        drop(Box::from_raw(list));
    }
}
