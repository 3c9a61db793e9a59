<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CAboutDlg</name>
    <message>
        <source>关于Pixtrim</source>
        <translation>About Pixtrim</translation>
    </message>
    <message>
        <source>Pixtrim，%1 版</source>
        <translation>Pixtrim, version %1</translation>
    </message>
    <message>
        <source>Pixtrim 项目</source>
        <translation>The Pixtrim project</translation>
    </message>
    <message>
        <source>版权所有 (C) 2026</source>
        <translation>Copyright (C) 2026</translation>
    </message>
    <message>
        <source>许可证：GNU 通用公共许可证第 2 版或更新版本（GPL-2.0-or-later）</source>
        <translation>Licence: GNU General Public License, version 2 or later (GPL-2.0-or-later)</translation>
    </message>
    <message>
        <source>详见 %1 和 pixtrim --help</source>
        <translation>More in %1 and pixtrim --help</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>CFileListDlg</name>
    <message>
        <source>复制(&amp;C)</source>
        <translation>&amp;Copy</translation>
    </message>
</context>
<context>
    <name>CPixtrimDlg</name>
    <message>
        <source>与原图相同</source>
        <translation>Same as the source</translation>
    </message>
    <message>
        <source>副本保留 EXIF/XMP 信息(&amp;M)</source>
        <translation>Keep EXIF/XMP &amp;metadata</translation>
    </message>
    <message>
        <source>去掉 GPS 位置信息(&amp;L)</source>
        <translation>Remove GPS &amp;location</translation>
    </message>
    <message>
        <source>动画只保留第一帧(&amp;F)</source>
        <translation>Animations: &amp;first frame only</translation>
    </message>
    <message>
        <source>不支持的图片格式</source>
        <translation>unsupported picture format</translation>
    </message>
    <message>
        <source>无法读取</source>
        <translation>cannot be read</translation>
    </message>
    <message>
        <source>副本会覆盖原图</source>
        <translation>the copy would replace the source</translation>
    </message>
    <message>
        <source>无法生成副本</source>
        <translation>no copy could be written</translation>
    </message>
    <message>
        <source>图片已损坏，只缩小了能读出的部分</source>
        <translation>damaged: the copy holds the part that could be read</translation>
    </message>
    <message>
        <source>跳过</source>
        <translation>skipped</translation>
    </message>
    <message>
        <source>：</source>
        <translation>: </translation>
    </message>
    <message numerus="yes">
        <source>已停止：完成 %1/%n 个文件</source>
        <translation>
            <numerusform>Stopped: %1 of %n file done</numerusform>
            <numerusform>Stopped: %1 of %n files done</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>处理了 %n 个文件</source>
        <translation>
            <numerusform>%n file done</numerusform>
            <numerusform>%n files done</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>完成 %n 个</source>
        <translation>
            <numerusform>%n done</numerusform>
            <numerusform>%n done</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>（%n 个已损坏）</source>
        <translation>
            <numerusform> (%n damaged)</numerusform>
            <numerusform> (%n damaged)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>（%n 个有警告）</source>
        <translation>
            <numerusform> (%n with warnings)</numerusform>
            <numerusform> (%n with warnings)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>，跳过 %n 个</source>
        <translation>
            <numerusform>, %n skipped</numerusform>
            <numerusform>, %n skipped</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>，共 %n 个</source>
        <translation>
            <numerusform>, %n in all</numerusform>
            <numerusform>, %n in all</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>
…还有 %n 个（单击查看完整列表）</source>
        <translation>
            <numerusform>
…and %n more (click for the whole list)</numerusform>
            <numerusform>
…and %n more (click for the whole list)</numerusform>
        </translation>
    </message>
    <message>
        <source>图片 (%1)</source>
        <translation>Pictures (%1)</translation>
    </message>
    <message>
        <source>所有文件 (*)</source>
        <translation>All files (*)</translation>
    </message>
    <message>
        <source>添加文件夹里的图片</source>
        <translation>Add the pictures in a folder</translation>
    </message>
    <message>
        <source>添加图片</source>
        <translation>Add pictures</translation>
    </message>
    <message>
        <source>副本存放到哪个文件夹</source>
        <translation>Folder for the copies</translation>
    </message>
    <message>
        <source>Pixtrim（原图等比例）</source>
        <translation>Pixtrim (proportions kept)</translation>
    </message>
    <message>
        <source>友情提示：上传QQ空间、论坛、传给人看，800边长就够了</source>
        <translation>Tip: for the web, a forum or to show people, 800 pixels are enough</translation>
    </message>
    <message>
        <source>一般数码相机的原片太大了。</source>
        <translation>Photos from a camera are usually far too big.</translation>
    </message>
    <message>
        <source>简易说明，难的没有。</source>
        <translation>How to use it (nothing hard)</translation>
    </message>
    <message>
        <source>1. 将要缩小的图片拖到此窗口上即可。</source>
        <translation>1. Drop the pictures to shrink onto this window.</translation>
    </message>
    <message>
        <source>2. 一次拖动大量图片也可。</source>
        <translation>2. Many pictures at once are fine too.</translation>
    </message>
    <message>
        <source>3. 可读 JPEG、PNG、WebP、HEIC、AVIF、JPEG XL 等格式。</source>
        <translation>3. Reads JPEG, PNG, WebP, HEIC, AVIF, JPEG XL and more.</translation>
    </message>
    <message>
        <source>4. 原片留好，小片打印效果不好。</source>
        <translation>4. Keep the originals: small copies print poorly.</translation>
    </message>
    <message>
        <source>长宽最大值：</source>
        <translation>Longer side:</translation>
    </message>
    <message>
        <source>像素</source>
        <translation>pixels</translation>
    </message>
    <message>
        <source>文件存放位置</source>
        <translation>Where the copies go</translation>
    </message>
    <message>
        <source>新生成文件以800_开头(如果选了800)。</source>
        <translation>Beside the source, named 800_NAME (for 800)</translation>
    </message>
    <message>
        <source>新文件存放在当前目录下的800目录(如果选了800)</source>
        <translation>In a folder 800 beside the source (for 800)</translation>
    </message>
    <message>
        <source>选择(&amp;O)…</source>
        <translation>Ch&amp;oose…</translation>
    </message>
    <message>
        <source>副本</source>
        <translation>Copies</translation>
    </message>
    <message>
        <source>格式(&amp;F)：</source>
        <translation>&amp;Format:</translation>
    </message>
    <message>
        <source>保持俺置顶</source>
        <translation>Keep on top</translation>
    </message>
    <message>
        <source>添加图片(&amp;P)…</source>
        <translation>Add &amp;pictures…</translation>
    </message>
    <message>
        <source>图片文件(&amp;F)…</source>
        <translation>Picture &amp;files…</translation>
    </message>
    <message>
        <source>文件夹(&amp;D)…</source>
        <translation>A fol&amp;der…</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>列表(&amp;S)…</source>
        <translation>Li&amp;st…</translation>
    </message>
    <message>
        <source>全部存放到一个文件夹</source>
        <translation>All in one folder</translation>
    </message>
    <message>
        <source>全部存放到：%1</source>
        <translation>All in: %1</translation>
    </message>
    <message>
        <source>跳过和有问题的文件</source>
        <translation>Skipped and damaged files</translation>
    </message>
    <message>
        <source>正在查找文件夹里的图片…</source>
        <translation>Finding the pictures in the folders…</translation>
    </message>
    <message numerus="yes">
        <source>正在处理 %1/%n 个文件…</source>
        <translation>
            <numerusform>Working on %1 of %n file…</numerusform>
            <numerusform>Working on %1 of %n files…</numerusform>
        </translation>
    </message>
    <message>
        <source>未能保留元数据</source>
        <translation>metadata not kept</translation>
    </message>
    <message>
        <source>关于Pixtrim(&amp;A)...</source>
        <translation>&amp;About Pixtrim...</translation>
    </message>
    <message>
        <source>只缩小，不放大(&amp;N)</source>
        <translation>Shrink o&amp;nly (never enlarge)</translation>
    </message>
    <message>
        <source>副本保留原图的修改时间(&amp;T)</source>
        <translation>Copies keep the source&apos;s modified &amp;time</translation>
    </message>
    <message numerus="yes">
        <source>（%n 个未放大）</source>
        <translation>
            <numerusform> (%n not enlarged)</numerusform>
            <numerusform> (%n not enlarged)</numerusform>
        </translation>
    </message>
    <message>
        <source>未处理：尺寸应为 800、50%、1920x1080 或 800,1600</source>
        <translation>Nothing done: a size is like 800, 50%, 1920x1080 or 800,1600</translation>
    </message>
    <message>
        <source>长宽最大值（至少 %1 像素，如 800）、百分比（如 50%）、放进的框（如 1920x1080），或用逗号隔开的几个尺寸（如 800,1600，每个尺寸一份副本）</source>
        <translation>The longer side (%1 pixels or more, as 800), a percentage (as 50%), a box to fit in (as 1920x1080), or several sizes with commas between them (as 800,1600: a copy for each)</translation>
    </message>
    <message>
        <source>快速读取 JPEG/WebP(&amp;R)</source>
        <translation>Fast &amp;reading of JPEG/WebP</translation>
    </message>
    <message>
        <source>JPEG 和 WebP 先按 1/2、1/4 或 1/8 的比例解码再缩小：快得多，像素与精确缩小略有不同</source>
        <translation>JPEG and WebP pictures are decoded at 1/2, 1/4 or 1/8 of their size first, then shrunk: much faster, the pixels differ slightly from an exact copy&apos;s</translation>
    </message>
    <message>
        <source>未处理：文件大小上限应为 500K、2M 这样的字节数</source>
        <translation>Nothing done: a file size limit is like 500K or 2M</translation>
    </message>
    <message>
        <source>每份副本最多这么多字节：数字后可跟 K、M 或 G（如 500K、2M）。放不下时先降低质量，再减少像素；空着则不限</source>
        <translation>At most this many bytes a copy: a number, with K, M or G after it (as 500K, 2M). A copy that does not fit gets a lower quality, then fewer pixels; empty: no limit</translation>
    </message>
    <message>
        <source>质量(&amp;Q)：</source>
        <translation>&amp;Quality:</translation>
    </message>
    <message>
        <source>有损格式（JPEG、WebP、HEIC、AVIF、JPEG XL 等）副本的质量，%1 到 %2（默认 %3）</source>
        <translation>Quality of the copies in lossy formats (JPEG, WebP, HEIC, AVIF, JPEG XL and more), %1 to %2 (default %3)</translation>
    </message>
    <message>
        <source>文件大小上限(&amp;Z)：</source>
        <translation>File si&amp;ze at most:</translation>
    </message>
    <message>
        <source>不限</source>
        <translation>no limit</translation>
    </message>
    <message>
        <source>如 500K、2M</source>
        <translation>as 500K, 2M</translation>
    </message>
</context>
</TS>
